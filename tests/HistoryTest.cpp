// The request history file: whole lines under concurrent writers, a full
// disk, a planted link, its bound and rotation, and what a status run makes
// of it (who wrote the stored request, and the boots since).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "zelconfig/Sha256.h"
#include "zelconfig/ZelconfigHistory.h"

namespace {

using zelconfig::HistoryEntry;
using zelconfig::HistoryFile;

HistoryEntry Entry(const std::string &Task, const std::string &Boot, const std::string &Digest) {
  HistoryEntry E;
  E.Time = "2026-12-25T20:41:07Z";
  E.Uid = 0;
  E.SudoUser = "ops";
  E.Boot = Boot;
  E.Task = Task;
  E.Info = "01";
  E.Data = "";
  E.Digest = Digest;
  return E;
}

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream S;
  S << In.rdbuf();
  return S.str();
}

TEST(History, LineFormatAndHostileValues) {
  HistoryEntry E = Entry("0x19", "b0", std::string(64, 'a'));
  EXPECT_EQ("v1 time=2026-12-25T20:41:07Z uid=0 sudo_user=ops boot=b0 task=0x19 info=01 data=- digest=" +
                std::string(64, 'a') + "\n",
            E.Line());
  // A SUDO_USER that would add a field or a line is one value still.
  E.SudoUser = "ops digest=0\nv1 time=x";
  EXPECT_EQ("ops?digest?0?v1?time?x", HistoryEntry::Parse(E.Line()).value().SudoUser);
  EXPECT_EQ(64u, zelconfig::HistoryValue(std::string(500, 'x')).size());
  for (const char *Bad : {"", "v2 time=a task=b digest=c", "v1 time=a time=b task=c digest=d", "v1 task=b"}) {
    EXPECT_FALSE(HistoryEntry::Parse(Bad).has_value()) << Bad;
  }
}

TEST(History, Sha256) {
  EXPECT_EQ("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", zelconfig::Sha256Hex({}));
  std::vector<uint8_t> Abc{'a', 'b', 'c'};
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", zelconfig::Sha256Hex(Abc));
  std::string Long = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
            zelconfig::Sha256Hex(std::vector<uint8_t>(Long.begin(), Long.end())));
}

// Eight processes append 50 lines each at once: 400 whole lines, none torn.
TEST(History, ConcurrentWritersKeepWholeLines) {
  ZEL_SKIP_UNLESS_FORK_RUNS();
  zeltest::TempDir Dir("zelhistory");
  HistoryFile File{Dir.Path() + "/requests.log", 1 << 20, nullptr};
  std::vector<pid_t> Children;
  for (int Writer = 0; Writer < 8; Writer++) {
    pid_t Child = fork();
    if (Child == 0) {
      std::string Why;
      for (int I = 0; I < 50; I++) {
        if (!File.Append(Entry("0x19", "w" + std::to_string(Writer), std::string(64, 'a' + Writer)), &Why)) {
          _exit(1);
        }
      }
      _exit(0);
    }
    Children.push_back(Child);
  }
  for (pid_t Child : Children) {
    int Status = 0;
    waitpid(Child, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0);
  }
  std::vector<HistoryEntry> Entries;
  std::string Why;
  ASSERT_TRUE(File.Read(&Entries, &Why)) << Why;
  EXPECT_EQ(400u, Entries.size());
  std::string Text = Slurp(File.Path);
  EXPECT_EQ(400 * Entry("0x19", "w0", std::string(64, 'a')).Line().size(), Text.size());
  struct stat Info {};
  ASSERT_EQ(0, stat(File.Path.c_str(), &Info));
  EXPECT_EQ(0600u, Info.st_mode & 0777);
}

// A full disk after part of a line: the part is taken back, the reason given.
TEST(History, FullDiskLeavesWholeLinesOnly) {
  zeltest::TempDir Dir("zelhistory");
  HistoryFile File{Dir.Path() + "/requests.log", 1 << 20, nullptr};
  std::string Why;
  ASSERT_TRUE(File.Append(Entry("0x01", "b0", std::string(64, '1')), &Why));
  std::string Before = Slurp(File.Path);
  File.Write = [](int Fd, const void *Data, size_t Size) -> ssize_t {
    static bool Once = false;
    if (!Once) {
      Once = true;
      return ::write(Fd, Data, Size / 2);
    }
    errno = ENOSPC;
    return -1;
  };
  EXPECT_FALSE(File.Append(Entry("0x19", "b0", std::string(64, '2')), &Why));
  EXPECT_EQ("No space left on device", Why);
  EXPECT_EQ(Before, Slurp(File.Path));
}

// A link, a FIFO or a file others may read where the history belongs: nothing
// is written through it, and reading it refuses.
TEST(History, PlantedFilesAreRefused) {
  zeltest::TempDir Dir("zelhistory");
  std::string Target = Dir.Path() + "/shadow";
  std::ofstream(Target) << "root's\n";
  chmod(Target.c_str(), 0600);
  struct Planted {
    const char *Name;
    std::function<void(const std::string &)> Make;
  };
  std::vector<Planted> Cases = {
      {"symlink", [&](const std::string &P) { ASSERT_EQ(0, symlink(Target.c_str(), P.c_str())); }},
      {"hard link", [&](const std::string &P) { ASSERT_EQ(0, link(Target.c_str(), P.c_str())); }},
      {"fifo", [](const std::string &P) { ASSERT_EQ(0, mkfifo(P.c_str(), 0600)); }},
      {"readable by others",
       [](const std::string &P) {
         std::ofstream(P) << "";
         chmod(P.c_str(), 0644);
       }},
  };
  for (const Planted &C : Cases) {
    std::string Path = Dir.Path() + "/requests.log";
    unlink(Path.c_str());
    C.Make(Path);
    HistoryFile File{Path, 1 << 20, nullptr};
    std::string Why;
    EXPECT_FALSE(File.Append(Entry("0x19", "b0", std::string(64, 'a')), &Why)) << C.Name;
    EXPECT_FALSE(Why.empty()) << C.Name;
    std::vector<HistoryEntry> Entries;
    EXPECT_FALSE(File.Read(&Entries, &Why)) << C.Name;
    EXPECT_EQ("root's\n", Slurp(Target)) << C.Name;
  }
}

// Past its bound the file becomes NAME.1 (the one older generation) and a
// new file begins: never more than two bounds on disk, the newest lines kept.
TEST(History, BoundRotatesOneGeneration) {
  zeltest::TempDir Dir("zelhistory");
  const size_t Line = Entry("0x19", "b00", std::string(64, 'a')).Line().size();
  HistoryFile File{Dir.Path() + "/requests.log", 4 * Line, nullptr};
  std::string Why;
  for (int I = 0; I < 11; I++) {
    std::string Boot = (I < 10 ? "b0" : "b") + std::to_string(I);
    ASSERT_TRUE(File.Append(Entry("0x19", Boot, std::string(64, 'a')), &Why)) << Why;
  }
  EXPECT_EQ(3 * Line, Slurp(File.Path).size());
  EXPECT_EQ(4 * Line, Slurp(File.Path + ".1").size());
  std::vector<HistoryEntry> Entries;
  ASSERT_TRUE(File.Read(&Entries, &Why));
  ASSERT_EQ(7u, Entries.size());
  EXPECT_EQ("b04", Entries.front().Boot);
  EXPECT_EQ("b10", Entries.back().Boot);
}

// What -s says from the history: the request with the block's digest; the
// boots the history knows of since; a performed block's newest request of
// its task.
TEST(History, WhatAStatusRunSays) {
  const std::string D1(64, '1'), D2(64, '2');
  std::vector<HistoryEntry> Entries = {Entry("0x19", "boot-a", D1), Entry("0x01", "boot-b", D2)};
  Entries[1].SudoUser = "-";
  struct Case {
    const char *Name;
    std::string Digest, Task;
    bool Pending;
    std::string Boot;
    std::optional<std::string> Note;
  };
  const std::string By = "2026-12-25T20:41:07Z by uid 0 (sudo from ops)";
  const Case Cases[] = {
      {"pending, same boot", D2, "0x01", true, "boot-b", "request written 2026-12-25T20:41:07Z by uid 0"},
      {"pending, two boots since", D1, "0x19", true, "boot-c",
       "request written " + By + "; written in boot boot-a, 2 boots ago: the firmware has not acted on it"},
      {"pending, one boot since", D2, "0x01", true, "boot-c",
       "request written 2026-12-25T20:41:07Z by uid 0; written in boot boot-b, 1 boot ago: the firmware has "
       "not acted on it"},
      {"performed", "", "0x19", false, "boot-c", "requested " + By},
      {"not in the history", std::string(64, '3'), "0x03", true, "boot-c", std::nullopt},
  };
  for (const Case &C : Cases) {
    auto H = zelconfig::FindRequest(Entries, C.Digest, C.Task, C.Pending, C.Boot);
    EXPECT_EQ(C.Note, H ? std::optional<std::string>(H->Note) : std::nullopt) << C.Name;
  }
}

} // namespace

// What zelconfig and zel-shell refuse to guess at: bytes that are not
// well-formed UTF-8 in a command line or a path.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "ShellRun.h"
#include "backends/EfivarfsFormat.h"
#include "backends/EfivarfsVariables.h"
#include "ZelShellCommands.h"
#include "platform/Text.h"
#include "zelconfig/ZelconfigReboot.h"
#include "zelconfig/ZelconfigRun.h"

namespace {

// Each row goes through both functions: Utf8Invalid must name the offset of the first bad byte,
// and Utf8ToUtf16 must still give a whole string, with one U+FFFD for each rejected byte and not
// one for each broken sequence. So F4 90 80 80 gives four replacement characters, and E2 82 at the
// end gives two.
TEST(RootSafety, OnlyWellFormedUtf8IsDecoded) {
  struct Case {
    const char *What;
    std::string Bytes;
    size_t Invalid; // offset of the first bad byte, npos when well formed
    std::u16string Decoded;
  };
  const size_t Fine = std::string::npos;
  // The overlong row is the dangerous one: C0 AF and C0 AE carry the bits of '/' and '.', so a
  // lenient decoder would turn them into path characters. The Latin-1 row checks
  // resynchronisation: E9 announces two more bytes, but the tab after it is not a continuation and
  // must survive along with the x.
  const Case Cases[] = {
      {"ASCII", "att/victim", Fine, u"att/victim"},
      {"two, three and four bytes", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", Fine,
       u"caf\u00e9 \u20ac \U0001F600"},
      {"the last code point", "\xf4\x8f\xbf\xbf", Fine, u"\U0010FFFF"},
      {"overlong '/' and '.'", "att\xc0\xaf\xc0\xae", 3, u"att\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong three bytes", "\xe0\x80\xaf", 0, u"\uFFFD\uFFFD\uFFFD"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"Latin-1 e acute before a tab", "caf\xe9\tx", 3, u"caf\uFFFD\tx"},
      {"lead byte at the end", "ab\xc3", 2, u"ab\uFFFD"},
      {"three-byte form cut short", "\xe2\x82", 0, u"\uFFFD\uFFFD"},
      {"continuation as a lead", "\x80x", 0, u"\uFFFDx"},
      {"surrogate half", "\xed\xa0\x80", 0, u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F8 lead", "\xf8\x88\x80\x80\x80", 0, u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"FF", "a\xff", 1, u"a\uFFFD"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    EXPECT_EQ(C.Invalid, host::Utf8Invalid(C.Bytes));
    EXPECT_EQ(C.Decoded, host::Utf8ToUtf16(C.Bytes));
  }
}

// Three ways in are tried: zelconfig's arguments, zel-shell's arguments, and a line typed at
// zel-shell's prompt. The messages are compared whole, so the argument number, the byte and its
// offset are all part of what is checked.
TEST(RootSafety, CommandLinesThatAreNotUtf8AreRefused) {
  zeltest::TempDir Dir("rootsafe-utf8");
  // The bytes after "att" are overlong forms of "/../"; a decoder that accepted them would turn
  // this one name into a path that climbs out of "att" to "victim".
  const std::string Overlong = Dir.Path() + "/att\xc0\xaf\xc0\xae\xc0\xae\xc0\xafvictim";
  // The four bytes of "/att" stand between the directory's path and the first bad byte, so its
  // offset is the path's length plus 4. The "/caf" row below counts the same way.
  const size_t At = Dir.Path().size() + 4;
  struct Case {
    std::vector<std::string> Args;
    std::string Err;
  };
  // Arguments are counted from 1 without the program's name: in the first row --efivars is 1, its
  // directory 2, -s 3, -z 4 and the bad path 5.
  const Case Zelconfig[] = {
      {{"--efivars", Dir.Path(), "-s", "-z", Overlong},
       "zelconfig: argument 5 is not valid UTF-8 (byte 0xc0 at offset " + std::to_string(At) +
           "): nothing was run\n"},
      {{"--efivars", Dir.Path() + "/caf\xe9", "-s"},
       "zelconfig: argument 2 is not valid UTF-8 (byte 0xe9 at offset " +
           std::to_string(Dir.Path().size() + 4) + "): nothing was run\n"},
      {{"-s", "-z", "logs\xe2\x82"},
       "zelconfig: argument 3 is not valid UTF-8 (byte 0xe2 at offset 4): nothing was run\n"},
  };
  for (const Case &C : Zelconfig) {
    std::ostringstream Out, Err;
    EXPECT_EQ(2, zelconfig::RunZelconfig(C.Args, zelconfig::Environment{}, Out, Err));
    EXPECT_EQ("", Out.str());
    EXPECT_EQ(C.Err, Err.str());
  }
  // The "--" counts as an argument too, which makes the bad word number 5; the offset 3 is that of
  // C0 after "att".
  zeltest::RunResult Shell = zeltest::RunShell({"--", "ZelConfig", "-s", "-z", "att\xc0\xafvictim"});
  EXPECT_EQ(2, Shell.Status);
  EXPECT_EQ("", Shell.Out);
  EXPECT_EQ("zel-shell: argument 5 is not valid UTF-8 (byte 0xc0 at offset 3): nothing was run\n", Shell.Err);
  zelshell::ShellIo Io;
  std::vector<std::string> Lines = {"ZelConfig -s -z caf\xe9"};
  // Hands the shell its single line and then returns false as the end of input, so that the
  // session ends by itself.
  Io.ReadLine = [&Lines](std::string &Line) {
    if (Lines.empty()) {
      return false;
    }
    Line = Lines.front();
    Lines.erase(Lines.begin());
    return true;
  };
  Io.ReadLineShowsPrompt = true;
  Shell = zeltest::RunShell({}, Io);
  // For a typed line the count is in words, with the command's name as word 1, and the offset
  // starts at the word and not at the line: E9 follows the three letters of "caf".
  EXPECT_EQ("zel-shell: the command line's word 4 is not valid UTF-8 (byte 0xe9 at offset 3): not run\n",
            Shell.Err);
  // Nothing was made under either name, decoded or not.
  EXPECT_TRUE(std::filesystem::is_empty(Dir.Path()));
}

// --reboot's program: from its fixed place only, as root's own file, with
// PATH alone in its environment whatever the caller's was.
TEST(RootSafety, RebootProgramRunsFromItsPlaceWithACleanEnvironment) {
  // The text must match a known command as a whole. A string that merely starts with one gives
  // null, so nothing after the semicolon can reach a shell.
  EXPECT_EQ(nullptr, zelconfig::RebootCommandOf("reboot; rm -rf /"));
  // The lines below dereference the result, so a null has to end the test here.
  ASSERT_NE(nullptr, zelconfig::RebootCommandOf("systemctl reboot"));
  EXPECT_EQ((std::vector<std::string>{"/usr/bin/systemctl", "/bin/systemctl"}),
            zelconfig::RebootCommandOf("systemctl reboot")->Places);
  EXPECT_EQ((std::vector<std::string>{"/sbin/reboot", "/usr/sbin/reboot", "/bin/reboot"}),
            zelconfig::RebootCommandOf("reboot")->Places);

  ZEL_SKIP_UNLESS_FORK_RUNS();
  zeltest::TempDir Dir("rootsafe-reboot");
  const std::string Program = Dir.Path() + "/systemctl";
  const std::string Seen = Dir.Path() + "/seen";
  std::ofstream(Program) << "#!/bin/sh\n{ tr '\\0' '\\n' </proc/$$/environ; echo \"$0 $*\"; } >" << Seen
                         << "\n";
  chmod(Program.c_str(), 0755);
  const char *Path = std::getenv("PATH");
  const std::string Before = Path != nullptr ? Path : "";
  setenv("PATH", (Dir.Path() + ":" + Before).c_str(), 1);
  setenv("ZEL_HOSTILE", "1", 1);
  // The first place does not exist, so a run that succeeds also shows that the places are tried in
  // order until one can be used.
  zelconfig::FixedCommand Row{"systemctl reboot", {Dir.Path() + "/missing", Program}, {"reboot"}};
  int Status = zelconfig::RunFixedCommand(Row);
  zelconfig::FixedCommand Unlisted{"systemctl reboot", {Dir.Path() + "/missing"}, {"reboot"}};
  int None = zelconfig::RunFixedCommand(Unlisted);
  // Same file and same row as the run before; the group's write bit alone must turn it into a
  // refusal with 127.
  chmod(Program.c_str(), 0775);
  int GroupWritable = zelconfig::RunFixedCommand(Row);
  // The environment is put back before the checks and the early return below, so that later tests
  // in this process see the caller's PATH.
  setenv("PATH", Before.c_str(), 1);
  unsetenv("ZEL_HOSTILE");
  EXPECT_EQ(127, None);
  EXPECT_EQ(127, GroupWritable);
  if (geteuid() != 0) {
    // Not root's file: not run.
    EXPECT_EQ(127, Status);
    return;
  }
  EXPECT_EQ(0, Status);
  std::ifstream In(Seen);
  std::string Text((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // PATH is the whole environment: neither ZEL_HOSTILE nor the changed PATH came through, and the
  // program was started by its full path with "reboot" as its one argument.
  EXPECT_EQ("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n" + Program + " reboot\n", Text);
}

// The next writer mends what a writer ended by SIGKILL (or a power loss)
// left: a plain directory's temporary files of processes that are gone,
// and the flag their names say was cleared; on efivarfs a variable found
// without its flag. A live writer's file is left alone. One note each.
TEST(RootSafety, NextWriterMendsWhatAKilledWriterLeft) {
  ZEL_SKIP_UNLESS_FORK_RUNS();
  pid_t Gone = fork();
  ASSERT_GE(Gone, 0);
  if (Gone == 0) {
    _exit(0);
  }
  // Reaping the child matters: until then it is a zombie whose process number still exists, and
  // its files would not pass for those of a process that is gone.
  waitpid(Gone, nullptr, 0);
  const std::string Var = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0";
  // The number after ".new-" is the writer's process. The "-i" at the end is what records that the
  // flag had been cleared; KilledPlain lacks it and leads to a removal note alone.
  const std::string Killed = "." + Var + ".new-" + std::to_string(Gone) + "-0-i";
  const std::string KilledPlain = "." + Var + ".new-" + std::to_string(Gone) + "-1";
  const std::string Live = "." + Var + ".new-" + std::to_string(getpid()) + "-7";
  const std::vector<uint8_t> Old = host::EncodeEfivarfsFile(7, {9, 9, 9, 9});
  struct Case {
    bool Efivarfs;
    std::vector<std::string> Left; // beside the variable before the run
    std::vector<std::string> Notes;
    std::vector<std::string> After; // the directory's names after it
  };
  zeltest::TempDir Dir("rootsafe-mend");
  const std::string P = Dir.Path() + "/";
  // The flag reads as cleared in all three rows. In a plain directory that proves nothing without
  // a dead writer's "-i" file, so the second row expects no note; on efivarfs the missing flag is
  // enough. The names in After are in byte order, where '.' comes before 'O'.
  const Case Cases[] = {
      {false,
       {Killed, KilledPlain, Live},
       {P + Var + ": the immutable flag was found cleared (process " + std::to_string(Gone) +
            " was ended while it wrote the variable); it is set again",
        "removed " + P + Killed + ", left by process " + std::to_string(Gone) + " that is gone",
        "removed " + P + KilledPlain + ", left by process " + std::to_string(Gone) + " that is gone"},
       {Live, Var}},
      {false, {Live}, {}, {Live, Var}},
      {true,
       {},
       {P + Var + ": the immutable flag was found cleared (an earlier write was cut short); it is set again"},
       {Var}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Efivarfs ? "efivarfs" : "plain directory");
    // Starts each row from an empty directory, since the live writer's file outlasts the run
    // before.
    std::filesystem::remove_all(Dir.Path());
    std::filesystem::create_directories(Dir.Path());
    std::ofstream(P + Var, std::ios::binary).write(reinterpret_cast<const char *>(Old.data()), Old.size());
    for (const std::string &Name : C.Left) {
      std::ofstream(P + Name) << "half";
    }
    host::EfivarfsVariables Vars(Dir.Path());
    int Flags = 0; // cleared by the writer that was ended
    std::vector<std::string> FlagsSet;
    Vars.Calls().IsEfivarfs = [&C](int) { return C.Efivarfs ? 1 : 0; };
    // One flag word stands in for every file the back end asks about, and each value set is
    // recorded, so that the order of the changes can be checked as well as the last state.
    Vars.Calls().Ioctl = [&](int, unsigned long Request, int *Value) {
      if (Request == FS_IOC_GETFLAGS) {
        *Value = Flags;
      } else {
        Flags = *Value;
        FlagsSet.push_back(std::to_string(*Value));
      }
      return 0;
    };
    std::vector<std::string> Notes;
    Vars.Note = [&Notes](const std::string &Line) { Notes.push_back(Line); };
    EXPECT_EQ(EFI_SUCCESS, Vars.Set(u"OobVbhTpmData", gOobVbhTpmDataGuid, 7, {1, 2, 3}));
    EXPECT_EQ(C.Notes, Notes);
    // Mended: the flag set again before the write clears it for its change
    // and sets it back after.
    const std::vector<std::string> Mended = {"16", "0", "16"};
    // 16 is FS_IMMUTABLE_FL. Without a note nothing may touch the flag: a variable found without
    // it is written and left without it.
    EXPECT_EQ(C.Notes.empty() ? std::vector<std::string>{} : Mended, FlagsSet);
    std::vector<std::string> Names;
    for (const auto &E : std::filesystem::directory_iterator(Dir.Path())) {
      Names.push_back(E.path().filename().string());
    }
    // The directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(C.After, Names);
  }
}

// zel-shell on a directory that is a mounted efivarfs (stood in for here):
// refused without --efivarfs-ok; with it, under zelconfig's writers' lock,
// which another writer may hold: then nothing is read or written.
TEST(RootSafety, ZelShellOnARealStoreTakesTheWritersLock) {
  zeltest::TempDir Dir("rootsafe-shell-store");
  const std::string Var = Dir.Path() + "/OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0";
  // The length is given because the content holds NUL bytes, at the first of which a plain C
  // string would end.
  const std::string Old("\x07\x00\x00\x00\x01\x02", 6);
  auto Stored = [&Var] {
    std::ifstream In(Var, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  };
  auto Shell = [&Dir](std::vector<std::string> Extra) {
    zelshell::ShellIo Io;
    Io.IsEfivarfs = [&Dir](const std::string &Path) { return Path == Dir.Path(); };
    std::vector<std::string> Args = {"--efivars", Dir.Path(), "--no-key-input"};
    Args.insert(Args.end(), Extra.begin(), Extra.end());
    for (const char *Word : {"--", "ZelConfig", "-t", "3", "-n"}) {
      Args.push_back(Word);
    }
    return zeltest::RunShell(Args, Io);
  };
  std::ofstream(Var, std::ios::binary) << Old;
  // Refused without --efivarfs-ok; refused while another writer holds the
  // lock (the stand-in's lock is its directory).
  const struct {
    std::vector<std::string> Extra;
    bool LockHeld;
    std::string Err;
  } Refusals[] = {
      {{},
       false,
       "zel-shell: --efivars " + Dir.Path() +
           " is a mounted efivarfs, the machine's own variables: give --efivarfs-ok to use it\n"},
      {{"--efivarfs-ok"},
       true,
       "zel-shell: another zelconfig -t is writing the variable (lock " + Dir.Path() +
           "): nothing was read or written\n"},
  };
  zeltest::RunResult R;
  for (const auto &Case : Refusals) {
    // An flock lock belongs to the open directory and not to the process, so one held through this
    // descriptor shuts out the shell even though it runs inside the test. Closing the descriptor
    // after the run lets go of it.
    int Held = ::open(Dir.Path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(0, Case.LockHeld ? ::flock(Held, LOCK_EX) : 0);
    R = Shell(Case.Extra);
    ::close(Held);
    EXPECT_EQ(125, R.Status);
    EXPECT_EQ("", R.Out);
    EXPECT_EQ(Case.Err, R.Err);
    EXPECT_EQ(Old, Stored());
  }

  // The lock is free again by now, so the option that was refused a moment ago goes through and
  // the stored bytes change.
  R = Shell({"--efivarfs-ok"});
  EXPECT_EQ(0, R.Status) << R.Err;
  EXPECT_NE(Old, Stored());
}

} // namespace

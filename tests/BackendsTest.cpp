// The host platform's back ends: each one stands in for its kind of device
// without the driver noticing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "ZelShellCommands.h"
#include "backends/EfivarfsFormat.h"
#include "backends/FdKeys.h"
#include "backends/MemoryFiles.h"
#include "backends/NvramFileVariables.h"
#include "backends/StreamConsole.h"
#include "platform/HostPlatform.h"
#include "Harness.h"

namespace {

// The log file of a run lands in memory byte for byte as it lands on disk,
// and the platform's open-file check and the shell's delete-then-create
// sequence work on it the same way (a second run replaces the first log).
TEST(Backends, MemoryFilesHoldTheSameLogAsADrive) {
  zeltest::Harness H;
  H.Run("ZelConfig -s");
  std::vector<std::string> OnDisk = H.Files();
  ASSERT_EQ(1u, OnDisk.size());
  std::string Expected = *H.ReadFile(OnDisk[0]);

  H.Plat.UseFiles(std::make_unique<host::MemoryFiles>());
  auto &Memory = static_cast<host::MemoryFiles &>(H.Plat.Files());
  H.Run("ZelConfig -s -a");
  H.Run("ZelConfig -s");
  ASSERT_EQ(2u, Memory.Files().size());
  const std::vector<uint8_t> &Log = Memory.Files().at(OnDisk[0]);
  EXPECT_EQ(Expected, std::string(Log.begin(), Log.end()));
  EXPECT_EQ(0u, H.Plat.OpenFileCount());
}

// CR LF becomes LF even when the two come in separate strings; a CR that
// ends no line (a countdown redrawn in place) stays.
TEST(Backends, StreamConsoleTurnsCrLfIntoLf) {
  const struct {
    std::vector<std::u16string> Pieces;
    std::string Expected;
  } Cases[] = {
      {{u"a\r\nb\r\n"}, "a\nb\n"},
      {{u"a\r", u"\nb"}, "a\nb"},
      {{u"5\r", u"4\r", u"\n"}, "5\r4\n"},
      {{u"\u00e9\r"}, "\xc3\xa9\r"}, // the CR held back is written at the end
  };
  for (const auto &Case : Cases) {
    std::ostringstream Out;
    {
      host::StreamConsole Console(Out, host::StreamConsole::LineEnds::Lf);
      for (const auto &Piece : Case.Pieces) {
        Console.Write(Piece.c_str());
      }
    }
    EXPECT_EQ(Case.Expected, Out.str());
  }
}

// The efivarfs file's bytes as GetVariable's answer, whatever the file holds.
TEST(Backends, EfivarfsFileBytesBecomeTheGetVariableAnswer) {
  const struct {
    std::vector<uint8_t> File;
    UINTN Room;
    EFI_STATUS Status;
    UINTN Size;
    UINT32 Attributes;
  } Cases[] = {
      {{}, 16, EFI_DEVICE_ERROR, 16, 0},
      {{7, 0, 0}, 16, EFI_DEVICE_ERROR, 16, 0},
      {{7, 0, 0, 0}, 16, EFI_SUCCESS, 0, 7},
      {{0x07, 0x00, 0x00, 0x80, 1, 2, 3}, 16, EFI_SUCCESS, 3, 0x80000007},
      {{7, 0, 0, 0, 1, 2, 3}, 2, EFI_BUFFER_TOO_SMALL, 3, 0},
  };
  for (const auto &Case : Cases) {
    uint8_t Data[16] = {};
    UINTN Size = Case.Room;
    UINT32 Attributes = 0;
    EXPECT_EQ(Case.Status,
              host::DecodeEfivarfsFile(Case.File.data(), Case.File.size(), &Attributes, &Size, Data));
    EXPECT_EQ(Case.Size, Size);
    EXPECT_EQ(Case.Attributes, Attributes);
    if (Case.Status == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<uint8_t>(Case.File.begin() + 4, Case.File.end()),
                std::vector<uint8_t>(Data, Data + Size));
    }
  }
  EXPECT_EQ(std::vector<uint8_t>({7, 0, 0, 0, 0x24}), host::EncodeEfivarfsFile(7, {0x24}));
  EXPECT_EQ("OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0",
            host::EfivarfsFileName(u"OobVbhTpmData", gOobVbhTpmDataGuid));
}

// Bytes on a pipe are keys as they come, LF as Enter; at the end of input no
// key arrives any more.
TEST(Backends, FdKeysTakeWaitingBytesAndStopAtTheEnd) {
  int Pipe[2];
  ASSERT_EQ(0, pipe(Pipe));
  host::FdKeys Keys(Pipe[0]);
  EXPECT_EQ(0, Keys.Poll());
  ASSERT_EQ(2, write(Pipe[1], "s\n", 2));
  EXPECT_EQ(u's', Keys.Poll());
  EXPECT_EQ(u'\r', Keys.Poll());
  EXPECT_EQ(0, Keys.Poll());
  close(Pipe[1]);
  EXPECT_EQ(0, Keys.Poll());
  EXPECT_EQ(0, Keys.Poll());
  close(Pipe[0]);
}

// The --nvram store's lines are read strictly: each field is hexadecimal
// digits only (no sign, no "0x", no stray letter), the GUID is 16 bytes and
// the data comes in pairs. The first line that is not a variable refuses the
// whole store, by its number.
TEST(Backends, NvramStoreRefusesABadLineByItsNumber) {
  zeltest::TempDir Dir("zel-nvram");
  const std::string Path = Dir.Path() + "/store";
  const std::string Guid = "22c08e2ad011bb43a718f0082239d8d0";
  const std::string Good = "OobVbhTpmData " + Guid + " 7 0a1B\n";
  const struct {
    const char *What;
    std::string Line;
    std::string Error; // empty: the store loads
  } Cases[] = {
      {"a good line", Good, ""},
      {"data byte with a letter that is no digit", "V " + Guid + " 7 1g\n",
       "2: data that is not hexadecimal digits"},
      {"data byte with a sign", "V " + Guid + " 7 -1\n", "2: data that is not hexadecimal digits"},
      {"data with a 0x prefix", "V " + Guid + " 7 0x01\n", "2: data that is not hexadecimal digits"},
      {"odd data", "V " + Guid + " 7 012\n", "2: odd number of hex digits"},
      {"GUID with a sign", "V -" + Guid.substr(1) + " 7 00\n", "2: malformed GUID"},
      {"GUID too short", "V " + Guid.substr(2) + " 7 00\n", "2: malformed GUID"},
      {"attributes with a letter", "V " + Guid + " 7g 00\n", "2: malformed variable line"},
      {"attributes with a sign", "V " + Guid + " -1 00\n", "2: malformed variable line"},
      {"attributes of nine digits", "V " + Guid + " 000000007 00\n", "2: malformed variable line"},
      {"a field too many", "V " + Guid + " 7 00 00\n", "2: malformed variable line"},
      {"no attributes", "V " + Guid + "\n", "2: malformed variable line"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    std::ofstream(Path, std::ios::trunc) << "# comment\n" << Case.Line << Good;
    host::NvramFileVariables Store(Path);
    std::string Error;
    EXPECT_EQ(Case.Error.empty(), Store.Load(&Error));
    EXPECT_EQ(Case.Error.empty() ? "" : Path + ":" + Case.Error, Error);
  }
  std::ofstream(Path, std::ios::trunc) << Good;
  host::NvramFileVariables Store(Path);
  std::string Error;
  ASSERT_TRUE(Store.Load(&Error)) << Error;
  auto Var = Store.Find(u"OobVbhTpmData", gOobVbhTpmDataGuid);
  ASSERT_TRUE(Var.has_value());
  EXPECT_EQ(7u, Var->Attributes);
  EXPECT_EQ((std::vector<uint8_t>{0x0A, 0x1B}), Var->Data);
}

// A link or FIFO planted under the store's name is neither read nor written
// through: loading refuses it, and a flush replaces the name with the new
// store while the link's target keeps its bytes.
TEST(Backends, NvramStoreFollowsNoLink) {
  zeltest::TempDir Dir("zel-nvram");
  const std::string Path = Dir.Path() + "/store";
  const std::string Target = Dir.Path() + "/victim";
  std::ofstream(Target) << "victim\n";
  ASSERT_EQ(0, symlink(Target.c_str(), Path.c_str()));
  std::string Error;
  host::NvramFileVariables Linked(Path);
  EXPECT_FALSE(Linked.Load(&Error));
  EXPECT_EQ("cannot read " + Path + ": Too many levels of symbolic links", Error);
  ASSERT_TRUE(Linked.Flush(&Error)) << Error;
  std::ifstream Victim(Target);
  EXPECT_EQ("victim\n", std::string(std::istreambuf_iterator<char>(Victim), {}));
  struct stat Info {};
  ASSERT_EQ(0, lstat(Path.c_str(), &Info));
  EXPECT_TRUE(S_ISREG(Info.st_mode));
  std::ifstream Store(Path);
  EXPECT_EQ("# zel-shell variable store: NAME GUID-BYTES ATTRIBUTES DATA (hex)\n",
            std::string(std::istreambuf_iterator<char>(Store), {}));

  const std::string Fifo = Dir.Path() + "/fifo";
  ASSERT_EQ(0, mkfifo(Fifo.c_str(), 0600));
  host::NvramFileVariables Piped(Fifo);
  EXPECT_FALSE(Piped.Load(&Error));
  EXPECT_EQ("cannot read " + Fifo + ": not a regular file", Error);
}

} // namespace

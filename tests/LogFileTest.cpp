// The log file: its name, its content on the medium, and what each failure
// of the shell, pool or clock services leaves behind. The log routines are
// called directly, with the environment pointers set to the emulated
// platform, as the command's run sequence calls them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Harness.h"
#include "ZelShellCommands.h"

namespace {

using zeltest::Crlf;

// Drives the log routines through the global mZelLog, which they share and which outlives each
// test, so the fixture and the loops reset it with LogInitialize. The order of a run is allocate,
// generate the name, open, output, finish, free; SetNameInputs supplies what the name is made
// from, and RunLog goes through the rest. Tests then compare the console, the file on the medium
// and the count of service calls. CopyText fills the rest of an area with NULs, but a text as long
// as the area leaves no NUL, which one test needs.
void CopyText(CHAR16 *Destination, size_t Capacity, const std::u16string &Text) {
  for (size_t Index = 0; Index < Capacity; Index++) {
    Destination[Index] = Index < Text.size() ? Text[Index] : 0;
  }
}

// Reads up to the first NUL, so the area passed must have one.
std::string Utf8(const CHAR16 *Text) {
  return host::Utf16ToUtf8(std::u16string(Text));
}

class LogFileTest : public ::testing::Test {
protected:
  void SetUp() override {
    mSystemTable = H.Plat.SystemTable();
    mShellProtocol = H.Plat.Shell();
    // No test here asks for a key, so the key input is left out.
    mSimpleTextInputEx = nullptr;
    LogInitialize();
    H.Plat.ClearConsole();
    // Loading the driver in the harness has already used the services. Counting from here, and
    // noting the live blocks after it, leaves the log's own calls and allocations to be checked.
    H.Plat.ResetCallCounts();
    LiveBefore = H.Plat.LiveBlockCount();
  }

  void TearDown() override {
    // Faults go first, so that one set for FreePool cannot hit the clean-up below.
    H.Plat.ClearFaults();
    // A test ended early by a failed ASSERT may still hold the buffer. It is freed before
    // LogInitialize resets the state that points to it.
    if (mZelLog.LogBufferPool != nullptr) {
      LogFreeBuffer();
    }
    LogInitialize();
    // The harness is destroyed after TearDown, and the globals must not keep pointing into its
    // platform.
    mSystemTable = nullptr;
    mShellProtocol = nullptr;
  }

  // What the parser leaves for the name: the -z directory and the switches.
  void SetNameInputs(const std::u16string &Directory, const std::u16string &Switches) {
    CopyText(mZelLog.LogDirectory, ZEL_LOG_DIRECTORY_CHARS, Directory);
    CopyText(mZelLog.LogParameters, ZEL_LOG_PARAMETERS_CHARS, Switches);
    // The room shrinks by the switches already stored: "-t-n" takes 4 characters from it. The
    // switches must not be longer than ZEL_LOG_PARAMETERS_USED, since the unsigned difference
    // would wrap.
    mZelLog.LogParametersRoom = ZEL_LOG_PARAMETERS_USED - Switches.size();
  }

  void AddFault(const std::string &FaultText) {
    std::string Error;
    auto F = host::ParseFault(FaultText, &Error);
    // ASSERT_TRUE returns from this helper and not from the calling test, which goes on after the
    // failure is recorded.
    ASSERT_TRUE(F.has_value()) << Error;
    H.Plat.AddFault(*F);
  }

  // One run's use of the log: open, Lines lines of output, finish, free.
  void RunLog(int Lines) {
    // Each step needs the one before it, so a failure skips the rest of the opening. The output,
    // LogFinish and LogFreeBuffer below run all the same, because the failure cases also check
    // what these print without a file.
    if (LogAllocateBuffer() && LogGenerateFileName(u"ZelConfig")) {
      LogOpenFile();
    }
    for (int Index = 0; Index < Lines; Index++) {
      OutputString(kLine);
    }
    LogFinish();
    LogFreeBuffer();
  }

  // Counts since the last ResetCallCounts, made in SetUp and again for each failure case.
  unsigned Calls(host::Service S) const { return H.Plat.CallCount(S); }

  // 62 characters and a line break: 64 bytes in the log, so 256 lines fill
  // the 16384-byte buffer exactly.
  static constexpr const CHAR16 *kLine = u"0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwx\n";

  zeltest::Harness H;
  size_t LiveBefore = 0;
};

// The same text as kLine with the line break as CR LF; the two must be changed together.
std::string Lines(int Count) {
  std::string Out;
  for (int Index = 0; Index < Count; Index++) {
    Out += "0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwx\r\n";
  }
  return Out;
}

const std::string kName = "ZelConfig-s-20201210-153045.Log";
// Goes to the console alone, while kNamed below goes to both the console and the end of the file.
const std::string kOpened = "INFO: Log Filename -> " + kName + "\r\n";
const std::string kNamed = "\r\nINFO: Log File -> " + kName + "\r\n";
const std::string kNotGenerated = "\r\nINFO: Log File -> Not generated\r\n";

// --- Names -------------------------------------------------------------------

struct NameCase {
  const char *What;
  std::u16string Directory;
  std::u16string Switches;
  std::string Time; // "" = the clock fails
  std::string Expected;
};

TEST_F(LogFileTest, NameIsDirectoryCommandSwitchesDateTimeAndExtension) {
  // One field out of range drops the whole date and time, not just that field: hour 24 gives
  // ZelConfig-s.Log, while 23:59:59 on 9999-12-31 is still used. A separator is added to the
  // directory unless it ends in a backslash or a slash.
  const NameCase Cases[] = {
      {"no -z", u"", u"-t-n", "2020-12-10T15:30:45", "ZelConfig-t-n-20201210-153045.Log"},
      {"backslash added", u"fs0:\\logs", u"-S-z", "2020-12-10T15:30:45",
       "fs0:\\logs\\ZelConfig-S-z-20201210-153045.Log"},
      {"ends in backslash", u"fs0:\\logs\\", u"-z-S", "2020-12-10T15:30:45",
       "fs0:\\logs\\ZelConfig-z-S-20201210-153045.Log"},
      {"ends in slash", u"fs0:/logs/", u"-z-S", "2020-12-10T15:30:45",
       "fs0:/logs/ZelConfig-z-S-20201210-153045.Log"},
      {"clock fails", u"", u"-s", "", "ZelConfig-s.Log"},
      {"month 0", u"", u"-s", "2020-00-10T15:30:45", "ZelConfig-s.Log"},
      {"month 13", u"", u"-s", "2020-13-10T15:30:45", "ZelConfig-s.Log"},
      {"day 0", u"", u"-s", "2020-12-00T15:30:45", "ZelConfig-s.Log"},
      {"day 32", u"", u"-s", "2020-12-32T15:30:45", "ZelConfig-s.Log"},
      {"hour 24", u"", u"-s", "2020-12-10T24:30:45", "ZelConfig-s.Log"},
      {"minute 60", u"", u"-s", "2020-12-10T15:60:45", "ZelConfig-s.Log"},
      {"second 60", u"", u"-s", "2020-12-10T15:30:60", "ZelConfig-s.Log"},
      {"year 10000", u"", u"-s", "10000-12-10T15:30:45", "ZelConfig-s.Log"},
      {"largest fields", u"", u"-s", "9999-12-31T23:59:59", "ZelConfig-s-99991231-235959.Log"},
      {"smallest fields", u"", u"-s", "0000-01-01T00:00:00", "ZelConfig-s-00000101-000000.Log"},
      {"year below 1000", u"", u"-s", "0987-06-05T04:03:02", "ZelConfig-s-09870605-040302.Log"},
  };
  for (const NameCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    LogInitialize();
    H.Plat.ClearConsole();
    if (Case.Time.empty()) {
      H.Plat.SetTimeMode(host::TimeMode::Fail);
    } else {
      // Also has to end the failing mode that the "clock fails" case set, or the later cases with
      // a valid time would get names without a date.
      ASSERT_TRUE(H.Plat.SetFixedTime(Case.Time));
    }
    SetNameInputs(Case.Directory, Case.Switches);
    ASSERT_TRUE(LogAllocateBuffer());
    EXPECT_TRUE(LogGenerateFileName(u"ZelConfig"));
    EXPECT_EQ(Case.Expected, Utf8(mZelLog.LogFileName));
    EXPECT_EQ("INFO: Log Filename -> " + Case.Expected + "\r\n", H.Console());
    EXPECT_TRUE(LogFreeBuffer());
  }
}

TEST_F(LogFileTest, DirectoryOfTheFullLengthFitsAndOneWithoutEndIsRefused) {
  // 255 characters and the closing NUL fill the 256-character area exactly.
  std::u16string Longest(255, u'd');
  SetNameInputs(Longest, u"-s");
  ASSERT_TRUE(LogAllocateBuffer());
  ASSERT_TRUE(LogGenerateFileName(u"ZelConfig"));
  EXPECT_EQ(host::Utf16ToUtf8(Longest) + "\\" + kName, Utf8(mZelLog.LogFileName));

  // 256 characters with no end in the 256-character area.
  H.Plat.ClearConsole();
  SetNameInputs(std::u16string(256, u'd'), u"-s");
  EXPECT_FALSE(LogGenerateFileName(u"ZelConfig"));
  EXPECT_EQ(Crlf("ERROR: Log Filename generation error\n"), H.Console());
  // A refused name leaves both name fields empty, with no part of the directory in them.
  EXPECT_EQ(0, mZelLog.LogFileName[0]);
  EXPECT_EQ(0, mZelLog.LogBaseName[0]);
  // The buffer stays; what is logged is dropped at the flushes, and the end
  // reports that no file was made.
  EXPECT_NE(nullptr, mZelLog.LogBuffer);
  H.Plat.ClearConsole();
  EXPECT_FALSE(LogOpenFile());
  OutputString(u"text\n");
  EXPECT_FALSE(LogFinish());
  EXPECT_TRUE(LogFreeBuffer());
  EXPECT_EQ(Crlf("WARNING: Log File -> Not generated\ntext\n\nINFO: Log File -> Not generated\n"),
            H.Console());
  // Without a name the shell is not asked to create or write anything, although the buffer was
  // there and text was logged.
  EXPECT_EQ(0u, Calls(host::Service::CreateFile));
  EXPECT_EQ(0u, Calls(host::Service::WriteFile));
  EXPECT_EQ(std::vector<std::string>{}, H.Files());
}

TEST_F(LogFileTest, BaseNameKeepsRoomForTheDateEvenWhenTheClockFails) {
  // "ZelConfig-s" is 11 characters; with the date and ".Log" and the NUL the
  // name needs 32.
  CHAR16 Name[40];
  for (bool ClockWorks : {true, false}) {
    SCOPED_TRACE(ClockWorks ? "clock works" : "clock fails");
    if (ClockWorks) {
      H.Plat.SetFixedTime("2020-12-10T15:30:45");
    } else {
      H.Plat.SetTimeMode(host::TimeMode::Fail);
    }
    // The area is cleared before each call, so a name left by the call before cannot pass for a
    // result.
    CopyText(Name, 40, u"");
    EXPECT_TRUE(LogBuildBaseName(Name, 32, u"ZelConfig", u"-s"));
    EXPECT_EQ(ClockWorks ? kName : "ZelConfig-s.Log", Utf8(Name));
    CopyText(Name, 40, u"");
    // One character less is refused even when the clock fails and "ZelConfig-s.Log" with its NUL
    // would need just 16: the room for the date is required before it is known whether there is
    // one.
    EXPECT_FALSE(LogBuildBaseName(Name, 31, u"ZelConfig", u"-s"));
    EXPECT_EQ("", Utf8(Name));
  }
  // A command name and switches longer than the area.
  CopyText(Name, 40, u"");
  EXPECT_FALSE(LogBuildBaseName(Name, 8, u"ZelConfig", u""));
  EXPECT_EQ("", Utf8(Name));
}

TEST_F(LogFileTest, DateTimeNeedsSixteenCharactersOfRoom) {
  // Sixteen characters for "-20201210-153045" and one for the NUL, which the room passed to
  // AppendDateTime does not count.
  CHAR16 Area[17];
  CopyText(Area, 17, u"");
  AppendDateTime(Area, 15);
  EXPECT_EQ("", Utf8(Area));
  // Too little room is noticed before the clock is read.
  EXPECT_EQ(0u, Calls(host::Service::GetTime));
  AppendDateTime(Area, 16);
  EXPECT_EQ("-20201210-153045", Utf8(Area));
  CHAR16 Digits[3] = {0, 0, 0};
  AppendTwoDigits(Digits, 7);
  EXPECT_EQ("07", Utf8(Digits));
  // Writes at the address given and not after the text already there, so 99 replaces 07.
  AppendTwoDigits(Digits, 99);
  EXPECT_EQ("99", Utf8(Digits));
}

// --- Content -------------------------------------------------------------------

TEST_F(LogFileTest, FileHoldsTheRunsOutputEndingWithItsOwnName) {
  SetNameInputs(u"", u"-s");
  RunLog(3);
  EXPECT_EQ(kOpened + Lines(3) + kNamed, H.Console());
  EXPECT_EQ(Lines(3) + kNamed, H.ReadFile(kName));
  EXPECT_EQ(std::vector<std::string>{kName}, H.Files());
  EXPECT_EQ(1u, Calls(host::Service::WriteFile));
  EXPECT_EQ(1u, Calls(host::Service::CreateFile));
  EXPECT_EQ(1u, Calls(host::Service::CloseFile));
  EXPECT_EQ(1u, Calls(host::Service::AllocatePool));
  EXPECT_EQ(1u, Calls(host::Service::FreePool));
  ASSERT_EQ(1u, H.Plat.FreedBlocks().size());
  EXPECT_EQ(ZEL_LOG_BUFFER_SIZE, H.Plat.FreedBlocks()[0].Size);
  // The buffer is wiped before it is given back, so none of the logged text stays in the freed
  // pool memory.
  EXPECT_TRUE(H.Plat.FreedBlocks()[0].WasZero);
  EXPECT_EQ(0u, H.Plat.OpenFileCount());
  EXPECT_EQ(LiveBefore, H.Plat.LiveBlockCount());
  EXPECT_EQ(nullptr, mZelLog.LogBufferPool);
  EXPECT_EQ(0, mZelLog.LogFileName[0]);
}

TEST_F(LogFileTest, LogOfMoreThanOneBufferIsWrittenInSeveralWritesWithTheSameContent) {
  SetNameInputs(u"", u"-s");
  // 600 lines: full buffers after lines 256 and 512, the rest at the end.
  RunLog(600);
  // 600 lines of 64 bytes are 38400 bytes: two full buffers of 16384, then the last 5632 together
  // with the closing line.
  EXPECT_EQ(3u, Calls(host::Service::WriteFile));
  EXPECT_EQ(Lines(600) + kNamed, H.ReadFile(kName));
  EXPECT_EQ(kOpened + Lines(600) + kNamed, H.Console());
}

TEST_F(LogFileTest, ExistingLongerFileOfTheSameNameIsReplacedByExactlyTheNewLog) {
  {
    std::ofstream Old(H.Root + "/" + kName, std::ios::binary);
    // The new log has 3 * 64 + 53 = 245 bytes, so if the old file were merely written over, 4755
    // of these X would remain behind it.
    Old << std::string(5000, 'X');
  }
  SetNameInputs(u"", u"-s");
  RunLog(3);
  EXPECT_EQ(Lines(3) + kNamed, H.ReadFile(kName));
  EXPECT_EQ(1u, Calls(host::Service::DeleteFileByName));
}

// The shell's CreateFile opens an existing file as it is, which is why the
// log file is removed before it is created.
TEST_F(LogFileTest, ShellCreateFileDoesNotTruncateAnExistingFile) {
  {
    std::ofstream Old(H.Root + "/old.txt", std::ios::binary);
    Old << "0123456789";
  }
  SHELL_FILE_HANDLE File = nullptr;
  ASSERT_EQ(EFI_SUCCESS, mShellProtocol->CreateFile(u"fs0:\\old.txt", EFI_FILE_ARCHIVE, &File));
  // WriteFile takes the number of bytes through a pointer. Three bytes replace "012" and leave the
  // other seven as they were.
  UINTN Count = 3;
  ASSERT_EQ(EFI_SUCCESS, mShellProtocol->WriteFile(File, &Count, const_cast<char *>("abc")));
  ASSERT_EQ(EFI_SUCCESS, mShellProtocol->CloseFile(File));
  EXPECT_EQ("abc3456789", H.ReadFile("old.txt"));
}

// --- Failures --------------------------------------------------------------------

struct FailureCase {
  const char *Fault;
  // Decides when a write fault strikes: 3 lines stay in the buffer until LogFinish, while 600
  // lines cause writes during the run.
  int Lines;
  std::string Console;
  std::optional<std::string> File; // the log file's content; nullopt when absent
  // Includes the call that failed.
  unsigned WriteFileCalls;
};

TEST_F(LogFileTest, EachServiceFailureCostsTheLogAsDescribed) {
  const std::string Corrupted = "WARNING: Log File may be corrupted\r\n";
  const std::string Whole3 = Lines(3) + kNamed;
  // After a fault during the run the closing line says "Not generated". At the end that line has
  // already named the file, so a warning follows it instead. SHORT writes half of what was asked:
  // 8192 of 16384 bytes are 128 lines, and of the 245 bytes of a 3-line log 122 arrive.
  const FailureCase Cases[] = {
      {"AllocatePool=EFI_OUT_OF_RESOURCES", 3,
       Crlf("ERROR: Memory allocation error -> Log File not generated\nWARNING: Log File not generated\n") +
           Lines(3) + kNotGenerated,
       std::nullopt, 0},
      {"AllocatePool=NULL", 3,
       Crlf("ERROR: Log-File Memory allocation success but memory address NULL => BUG\n"
            "WARNING: Log File not generated\n") +
           Lines(3) + kNotGenerated,
       std::nullopt, 0},
      {"CreateFile=EFI_WRITE_PROTECTED", 3,
       kOpened + Crlf("ERROR: Log File Create error\nWARNING: Log File -> Not generated\n") + Lines(3) +
           kNotGenerated,
       std::nullopt, 0},
      {"SetFilePosition=EFI_DEVICE_ERROR", 3,
       kOpened + Crlf("ERROR: Log File Set Position error\nWARNING: Log File -> Not generated\n") + Lines(3) +
           kNotGenerated,
       std::nullopt, 0},
      // During the run: the file keeps what was written before, and nothing
      // more is logged.
      {"WriteFile#1=EFI_DEVICE_ERROR", 600, kOpened + Lines(600) + kNotGenerated, std::string(), 1},
      {"WriteFile#2=EFI_VOLUME_FULL", 600, kOpened + Lines(600) + kNotGenerated, Lines(256), 2},
      {"WriteFile#1=SHORT", 600, kOpened + Lines(600) + kNotGenerated, Lines(128), 1},
      // At the end.
      {"WriteFile#1=EFI_DEVICE_ERROR", 3, kOpened + Lines(3) + kNamed + Corrupted, std::string(), 1},
      {"WriteFile#1=SHORT", 3, kOpened + Lines(3) + kNamed + Corrupted, Whole3.substr(0, Whole3.size() / 2),
       1},
      {"WriteFile#3=EFI_DEVICE_ERROR", 600, kOpened + Lines(600) + kNamed + Corrupted, Lines(512), 3},
      {"FlushFile=EFI_DEVICE_ERROR", 3, kOpened + Lines(3) + kNamed + Corrupted, Lines(3) + kNamed, 1},
      {"CloseFile=EFI_DEVICE_ERROR", 3, kOpened + Lines(3) + kNamed + Corrupted, Lines(3) + kNamed, 1},
      {"FreePool=EFI_DEVICE_ERROR", 3,
       kOpened + Lines(3) + kNamed + "WARNING: Log File Memory deallocation error\r\n", Lines(3) + kNamed, 1},
  };
  for (const FailureCase &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Fault) + " with " + std::to_string(Case.Lines) + " lines");
    LogInitialize();
    H.Plat.ClearConsole();
    // The fault of the case before must go before the next is added, so that each case has a
    // single fault.
    H.Plat.ClearFaults();
    H.Plat.ResetCallCounts();
    // A file left by the case before would spoil the cases that expect none.
    std::filesystem::remove(H.Root + "/" + kName);
    AddFault(Case.Fault);
    SetNameInputs(u"", u"-s");
    // The list of freed blocks grows over all cases, so each case checks that it has gained one.
    size_t FreedBefore = H.Plat.FreedBlocks().size();

    RunLog(Case.Lines);

    EXPECT_EQ(Case.Console, H.Console());
    EXPECT_EQ(Case.File, H.ReadFile(kName));
    EXPECT_EQ(Case.WriteFileCalls, Calls(host::Service::WriteFile));
    EXPECT_EQ(0u, H.Plat.OpenFileCount());
    // Whatever failed, the state is back to idle and the buffer was wiped.
    EXPECT_EQ(nullptr, mZelLog.LogBufferPool);
    EXPECT_EQ(nullptr, mZelLog.LogBuffer);
    EXPECT_EQ(nullptr, mZelLog.LogFileHandle);
    bool Allocated = Calls(host::Service::FreePool) > 0;
    // A run that never got a buffer makes no FreePool call and has nothing to check here. The
    // FreePool case is left out too, as its fault makes the freeing itself fail.
    if (Allocated && std::string(Case.Fault).rfind("FreePool", 0) != 0) {
      ASSERT_EQ(FreedBefore + 1, H.Plat.FreedBlocks().size());
      EXPECT_TRUE(H.Plat.FreedBlocks().back().WasZero);
      EXPECT_EQ(LiveBefore, H.Plat.LiveBlockCount());
    }
  }
}

TEST_F(LogFileTest, CreateFailureRemovesAnyFileOfThatName) {
  {
    std::ofstream Old(H.Root + "/" + kName, std::ios::binary);
    Old << "old";
  }
  AddFault("CreateFile=EFI_DEVICE_ERROR");
  SetNameInputs(u"", u"-s");
  RunLog(1);
  // The old file is removed before the new one is created, so a failed creation leaves neither.
  EXPECT_EQ(std::nullopt, H.ReadFile(kName));
}

TEST_F(LogFileTest, MissingDirectoryMakesCreateFail) {
  // The name is still generated and announced, because the missing directory is first noticed when
  // the file is created.
  SetNameInputs(u"fs0:\\nowhere", u"-s");
  RunLog(1);
  EXPECT_EQ("INFO: Log Filename -> fs0:\\nowhere\\" + kName + "\r\n" +
                Crlf("ERROR: Log File Create error\nWARNING: Log File -> Not generated\n") + Lines(1) +
                kNotGenerated,
            H.Console());
}

TEST_F(LogFileTest, WithoutShellProtocolNoBufferIsAllocated) {
  // Taken away after SetUp and before the run. The console does not need it, so both lines of
  // output still appear there.
  mShellProtocol = nullptr;
  SetNameInputs(u"", u"-s");
  RunLog(2);
  EXPECT_EQ(Crlf("ERROR: Ptr to EFI_SHELL_PROTOCOL NULL ==> BUG\nWARNING: Log File not generated\n") +
                Lines(2) + kNotGenerated,
            H.Console());
  EXPECT_EQ(0u, Calls(host::Service::AllocatePool));
  EXPECT_EQ(0u, Calls(host::Service::FreePool));
}

// A name longer than one log text (256 bytes) still ends the file whole.
TEST_F(LogFileTest, LongNameIsLoggedWhole) {
  std::filesystem::create_directories(H.Root + "/" + std::string(200, 'd') + "/" + std::string(40, 'e'));
  // The directory has 5 + 200 + 1 + 40 = 246 characters and fits its area. With the backslash and
  // the 31 characters of the file name the whole is 278, more than one log text holds.
  std::u16string Directory = u"fs0:\\" + std::u16string(200, u'd') + u"\\" + std::u16string(40, u'e');
  SetNameInputs(Directory, u"-s");
  RunLog(1);
  std::string Full = host::Utf16ToUtf8(Directory) + "\\" + kName;
  EXPECT_EQ("INFO: Log Filename -> " + Full + "\r\n" + Lines(1) + "\r\nINFO: Log File -> " + Full + "\r\n",
            H.Console());
  EXPECT_EQ(Lines(1) + "\r\nINFO: Log File -> " + Full + "\r\n",
            H.ReadFile(std::string(200, 'd') + "/" + std::string(40, 'e') + "/" + kName));
}

} // namespace

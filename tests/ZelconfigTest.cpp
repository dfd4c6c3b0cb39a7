// zelconfig on directories shaped like efivarfs: the same texts and log files
// as the shell's ZelConfig for the same blocks, the variable files it
// leaves, the reset, the environment errors and the failing writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "ShellRun.h"
#include "backends/Clocks.h"
#include "backends/EfivarfsFormat.h"
#include "backends/FdKeys.h"
#include "backends/ScriptKeys.h"
#include "zel-shell/ZelShellRun.h"
#include "sim/SimFirmware.h"
#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigRun.h"

namespace fs = std::filesystem;

namespace {

const char *const kTime = "2020-12-10T15:30:45";
const char *const kVarFile = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0";
const char *const kSecureBootFile = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
const std::string kRebootLine = "zelconfig: reboot to let the platform firmware perform the request\n";

std::string HexText(const std::vector<uint8_t> &Bytes) {
  std::string Text;
  char Byte[4];
  for (uint8_t B : Bytes) {
    std::snprintf(Byte, sizeof(Byte), "%02X", B);
    Text += Byte;
  }
  return Text;
}

std::string CrlfToLf(const std::string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); I++) {
    if (!(Text[I] == '\r' && I + 1 < Text.size() && Text[I + 1] == '\n')) {
      Out += Text[I];
    }
  }
  return Out;
}

std::optional<std::string> Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    return std::nullopt;
  }
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

void Store(const std::string &Path, const std::string &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}

std::string FileBytes(const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> Bytes = host::EncodeEfivarfsFile(7, Data);
  return std::string(Bytes.begin(), Bytes.end());
}

// Every file of a directory with its content.
std::map<std::string, std::string> Contents(const std::string &Dir) {
  std::map<std::string, std::string> Files;
  std::error_code Ec;
  for (const auto &E : fs::directory_iterator(Dir, Ec)) {
    Files[E.path().filename().string()] = *Slurp(E.path().string());
  }
  return Files;
}

using Result = zeltest::RunResult;

class Zelconfig : public ::testing::Test {
protected:
  Zelconfig() {
    fs::create_directories(Efivars);
    fs::create_directories(Logs);
    fs::create_directories(ShellLogs);
    // Secure Boot enabled, as on the machines the driver is for.
    Store(Efivars + "/" + kSecureBootFile, std::string("\x06\x00\x00\x00\x01", 5));
    Env.Uid = [] { return 0u; };
    // No log directory: logs go to the current directory (Logs, below),
    // the executable's too.
    Env.LogDirectory = Dir.Path() + "/var-log-zelconfig";
    setenv("ZELCONFIG_LOG_DIR", "", 1);
    // The request history beside the machine's directory, not in it.
    Env.HistoryPath = Dir.Path() + "/requests.log";
    Env.MakeClock = [] {
      EFI_TIME Time{};
      host::FixedClock::Parse(kTime, &Time);
      auto C = std::make_unique<host::FixedClock>(Time);
      C->Virtual = true;
      return C;
    };
    Env.Keys = [this] { return std::make_unique<host::ScriptKeys>(Keys); };
    Env.RunShell = [this](const std::string &Command) {
      Commands.push_back(Command);
      return ShellStatus;
    };
  }

  // zelconfig in the log directory (its log goes to the current directory).
  Result Run(const std::vector<std::string> &Args) {
    std::error_code Ec;
    fs::path Back = fs::current_path(Ec);
    fs::current_path(Logs);
    std::ostringstream Out, Err;
    Result R;
    R.Status = zelconfig::RunZelconfig(Args, Env, Out, Err);
    fs::current_path(Back, Ec);
    R.Out = Out.str();
    R.Err = Err.str();
    return R;
  }
  Result WithEfivars(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--efivars", Efivars});
    return Run(Args);
  }

  // The shell's ZelConfig on the emulated machine holding Block (none when
  // empty), with the same clock and keys; Dump receives the variable after.
  Result Shell(const std::vector<uint8_t> &Block, const std::string &Args,
               const std::vector<std::string> &Extra = {}) {
    std::vector<std::string> All = {"--virtual-time",    "--time", kTime, "--map",
                                    "fs0=" + ShellLogs,  "--keys", Keys,  "--dump-var",
                                    Dir.Path() + "/dump"};
    if (Block.empty()) {
      All.push_back("--delete-var");
    } else {
      All.insert(All.end(), {"--set-var", HexText(Block)});
    }
    All.insert(All.end(), Extra.begin(), Extra.end());
    All.insert(All.end(), {"--", "ZelConfig"});
    std::istringstream Words(Args);
    for (std::string W; Words >> W;) {
      All.push_back(W);
    }
    return zeltest::RunShell(All);
  }
  std::string ShellVariable() { return Slurp(Dir.Path() + "/dump").value_or(""); }
  std::string Variable() { return Slurp(Efivars + "/" + kVarFile).value_or("<absent>"); }

  // zelconfig and the shell on the same block: the same console text (LF
  // for CR LF), the same log file and the same variable afterwards; and
  // zelconfig's exit status, the same in JSON mode.
  void ExpectSameAsShell(const std::vector<uint8_t> &Block, const std::string &Args, bool Logged, int Exit) {
    SCOPED_TRACE(Args);
    if (!Block.empty()) {
      Store(Efivars + "/" + kVarFile, FileBytes(Block));
    }
    Result Shelled = Shell(Block, Args);
    std::vector<std::string> Words = {"--efivars", Efivars};
    std::istringstream In(Args);
    for (std::string W; In >> W;) {
      Words.push_back(W);
    }
    Result Linux = Run(Words);
    EXPECT_EQ(Exit, Linux.Status);
    EXPECT_EQ(CrlfToLf(Shelled.Out), Linux.Out);
    EXPECT_EQ(Contents(ShellLogs), Contents(Logs));
    EXPECT_EQ(Logged ? 1u : 0u, Contents(Logs).size());
    std::string Dumped = ShellVariable();
    EXPECT_EQ(Dumped.empty() ? "<absent>" : FileBytes({Dumped.begin(), Dumped.end()}), Variable());
    fs::remove_all(Logs);
    fs::remove_all(ShellLogs);
    fs::create_directories(Logs);
    fs::create_directories(ShellLogs);
    if (!Block.empty()) {
      Store(Efivars + "/" + kVarFile, FileBytes(Block));
    }
    // A document never waits for a key: --json's exit status is text mode's
    // without key input.
    std::vector<std::string> NoKeys = Words;
    NoKeys.push_back("--no-key-input");
    int Quiet = Run(NoKeys).Status;
    fs::remove_all(Logs);
    fs::create_directories(Logs);
    if (!Block.empty()) {
      Store(Efivars + "/" + kVarFile, FileBytes(Block));
    }
    Words.push_back("--json");
    EXPECT_EQ(Quiet, Run(Words).Status) << "--json";
    fs::remove_all(Logs);
    fs::create_directories(Logs);
  }

  zeltest::TempDir Dir{"zelconfig"};
  std::string Efivars = Dir.Path() + "/efivars";
  std::string Logs = Dir.Path() + "/logs";
  std::string ShellLogs = Dir.Path() + "/shell";
  zelconfig::Environment Env;
  std::string Keys;
  std::vector<std::string> Commands;
  int ShellStatus = 0;
};

std::vector<uint8_t> Discovery() {
  std::string Error;
  return zelsim::DiscoveryAnswer(*zelsim::LoadProfile("default", &Error));
}

std::vector<uint8_t> PerformedKrm() {
  std::string Error;
  zelsim::Profile State = *zelsim::LoadProfile("default", &Error);
  std::vector<uint8_t> Block =
      zeltest::Hex("24 4F 58 50 25 00 20 00 02 FA 19 FF 00 00 00 00 00 00 00 00 00 00 00 "
                   "00 00 00 00 00 00 00 00 00 06 05 00 01 80");
  zelsim::PerformRequest(State, Block);
  return Block;
}

// The block with another firmware Status, its checksum made good again.
std::vector<uint8_t> WithStatus(std::vector<uint8_t> Block, uint8_t Status) {
  Block[11] = Status;
  Block[9] = 0;
  uint8_t Sum = 0;
  for (size_t I = 0; I < static_cast<size_t>(Block[4] | Block[5] << 8U); I++) {
    Sum = static_cast<uint8_t>(Sum + Block[I]);
  }
  Block[9] = static_cast<uint8_t>(0 - Sum);
  return Block;
}

// Exit statuses: 0 for a run that succeeded, 2 for a command line with a
// parser message, 3 where ZelConfig reported an error.
TEST_F(Zelconfig, PrintsAndLogsWhatTheShellDoesForTheSameBlock) {
  std::vector<uint8_t> Truncated = Discovery();
  Truncated.resize(40);
  const int Failed = zelconfig::kExitFailed;
  const int Usage = zelconfig::kExitUsage;
  const struct {
    std::vector<uint8_t> Block;
    const char *Args;
    const char *Keys;
    bool Logged;
    int Exit;
  } Cases[] = {
      {Discovery(), "-s", "", true, 0},
      {Discovery(), "-s -a", "", true, 0},
      {PerformedKrm(), "-s", "", true, 0},
      {PerformedKrm(), "-s -a", "", true, 0},
      {WithStatus(PerformedKrm(), 0x03), "-s", "", true, 0}, // the firmware's failure is data
      {Truncated, "-s", "", true, Failed},
      {{}, "-s", "", true, Failed},
      {{}, "-t 19 -p 1 -n", "", true, Failed}, // nothing to write over
      {Discovery(), "-t 19 -p 1 -n", "", true, 0},
      {Discovery(), "-t 3 -n -a", "", true, 0},
      {Discovery(), "-s -v", "s", true, Failed},  // the verbose prompt answered Stop
      {Discovery(), "-t 2 -x", "", false, Usage}, // a parser message: no log, nothing written
      {Discovery(), "-s -p 1", "", false, Usage},
      {Discovery(), "-h -s", "", false, Usage}, // a parser warning: nothing ran
      {Discovery(), "", "", false, Usage},
      {Discovery(), "-h", "", true, 0},
  };
  for (const auto &Case : Cases) {
    Keys = Case.Keys;
    fs::remove(Efivars + "/" + kVarFile);
    ExpectSameAsShell(Case.Block, Case.Args, Case.Logged, Case.Exit);
  }
}

// The streams and statuses of runs that do not succeed: every one says why
// on stderr in one line of zelconfig's (whatever stdout shows); every
// refusal of the command line exits 2, with what the task takes where -t
// was given; zelconfig's own refusals come before anything is read, written
// or logged, the parser's after the console text the shell shows.
TEST_F(Zelconfig, FailuresSayWhyOnStderrAndRefusalsExitTwo) {
  const std::string Krm =
      "task 19 (KRM Handler) takes -p 0 (UnProvision KRM), 1 (Provision KRM) or 2 (Lock KRM)";
  const std::string Tasks =
      "the tasks are 01 02 03 04 05 06 0B 0C 0D 0E 0F 10 11 17 19 1A (see zelconfig --list-tasks)";
  const int Usage = zelconfig::kExitUsage;
  const struct {
    bool Stored; // the variable holds the discovery answer (else it is absent)
    const char *Args;
    const char *Keys;
    int Exit;
    std::string Err;
    bool ShellText; // stdout is the shell's console text (else nothing)
    bool Logged;
  } Cases[] = {
      {true, "-x", "", Usage, "zelconfig: ERROR: Invalid parameter specified\n", true, false},
      {true, "", "", Usage, "zelconfig: ERROR: No parameter specified\n", true, false},
      {true, "-t 19 -n", "", Usage,
       "zelconfig: ERROR: Parameter -p not specified but -p required for task; " + Krm + "\n", true, false},
      {true, "-t 3 -p 1 -n", "", Usage,
       "zelconfig: ERROR: Parameter -p specified but -p not required for task; task 03 (Enable VBH/dTPM) "
       "takes "
       "no -p and no -e\n",
       true, false},
      {true, "-t 40 -n", "", Usage, "zelconfig: task 40 is no task ZelConfig knows: " + Tasks + "\n", false,
       false},
      {true, "-t 19 -p 7 -n", "", Usage, "zelconfig: -p 7 is no operation of the task: " + Krm + "\n", false,
       false},
      {true, "-t 1A -p 4 -e 3 -n", "", Usage,
       "zelconfig: -p 4 is no operation of the task: task 1A (QRN Handler) takes -p 0 (Disable QRN), 1 "
       "(Enable "
       "QRN), 2 (Set #of Key ID Bits for QRN) or 3 (Set #of Key ID Bits and Enable QRN); -e with -p 2, 3 "
       "only\n",
       false, false},
      {true, "-s --reboot", "", Usage, "zelconfig: --reboot applies to -t: use it with -t, not with -s\n",
       false, false},
      {true, "-s --replace-pending", "", Usage,
       "zelconfig: --replace-pending applies to -t: use it with -t, not with -s\n", false, false},
      {true, "-s --wait 3", "", Usage, "zelconfig: --wait applies to -t: use it with -t, not with -s\n",
       false, false},
      {true, "--summary -t 3 -n", "", Usage,
       "zelconfig: --summary shows a status: use it with -s, not with -t\n", false, false},
      {false, "-s", "", zelconfig::kExitFailed,
       "zelconfig: ERROR: EFI Variable read error, EFI Status 0x0000000E\n", true, true},
      {true, "-s -v", "s", zelconfig::kExitFailed, "zelconfig: WARNING: Program execution stopped by user\n",
       true, true},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Args);
    fs::remove(Efivars + "/" + kVarFile);
    if (Case.Stored) {
      Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
    }
    const std::string Before = Variable();
    Keys = Case.Keys;
    std::vector<std::string> Words = {"--efivars", Efivars};
    std::istringstream In(Case.Args);
    for (std::string W; In >> W;) {
      Words.push_back(W);
    }
    Result R = Run(Words);
    EXPECT_EQ(Case.Exit, R.Status);
    EXPECT_EQ(Case.Err, R.Err);
    std::string ZelConfigArgs;
    for (size_t I = 2; I < Words.size(); I++) {
      ZelConfigArgs += Words[I].compare(0, 2, "--") == 0 ? "" : Words[I] + " ";
    }
    EXPECT_EQ(Case.ShellText
                  ? CrlfToLf(Shell(Case.Stored ? Discovery() : std::vector<uint8_t>{}, ZelConfigArgs).Out)
                  : "",
              R.Out);
    EXPECT_EQ(Case.Logged ? 1u : 0u, Contents(Logs).size());
    EXPECT_EQ(Before, Variable());
    fs::remove_all(Logs);
    fs::remove_all(ShellLogs);
    fs::create_directories(Logs);
    fs::create_directories(ShellLogs);
  }
}

// Where the log goes: the log directory when the run may write there (the
// console keeps the core's name, the document gives the real path), else
// the current directory; -z names the directory itself, its '\' a '/' in
// the document. A log that cannot be created names its directory and the
// system's error.
TEST_F(Zelconfig, LogGoesToTheLogDirectoryWithItsRealPath) {
  const std::string Home = Dir.Path() + "/var-log-zelconfig";
  const std::string Given = Dir.Path() + "/given";
  const std::string Name = "ZelConfig-s-20201210-153045.Log";
  const std::string NameZ = "ZelConfig-s-z-20201210-153045.Log";
  fs::create_directories(Given);
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  const struct {
    const char *Name;
    bool HomeExists;
    std::vector<std::string> Args;
    std::string Where;    // the directory that holds the log
    std::string Document; // log.path in the document
  } Cases[] = {
      {"the log directory", true, {"-s"}, Home, Home + "/" + Name},
      {"no log directory", false, {"-s"}, Logs, Name},
      {"-z, with the log directory", true, {"-s", "-z", Given}, Given, Given + "/" + NameZ},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove_all(Home);
    if (Case.HomeExists) {
      fs::create_directories(Home);
    }
    std::vector<std::string> Args = Case.Args;
    Result Text = WithEfivars(Args);
    EXPECT_EQ(0, Text.Status);
    EXPECT_EQ("", Text.Err);
    // The shell's console for the same run: -z the same directory on its drive.
    std::string ShellArgs;
    for (size_t I = 0; I < Args.size(); I++) {
      ShellArgs += (I == 0 ? "" : " ") + (Args[I] == Given ? std::string("fs0:\\given") : Args[I]);
    }
    fs::create_directories(ShellLogs + "/given");
    std::string Console = CrlfToLf(Shell(Discovery(), ShellArgs).Out);
    for (size_t At; (At = Console.find("fs0:\\given")) != std::string::npos;) {
      Console.replace(At, 10, Given);
    }
    EXPECT_EQ(Console, Text.Out);
    std::map<std::string, std::string> Logged = Contents(Case.Where);
    ASSERT_EQ(1u, Logged.size());
    fs::remove_all(Case.Where);
    fs::create_directories(Case.Where);
    Args.insert(Args.begin(), "--json");
    Result Json = WithEfivars(Args);
    EXPECT_NE(std::string::npos,
              Json.Out.find("\"log\": {\"path\": \"" + Case.Document + "\", \"written\": true"))
        << Json.Out;
    EXPECT_EQ(Logged, Contents(Case.Where));
    fs::remove_all(Case.Where);
    fs::create_directories(Case.Where);
  }
  // -z with the shell's separator: the document's path is a Linux path.
  Result Back = WithEfivars({"--json", "-s", "-z", Dir.Path() + "\\given"});
  EXPECT_NE(std::string::npos, Back.Out.find("\"path\": \"" + Given + "/" + NameZ + "\""));
  EXPECT_EQ(1u, Contents(Given).size());
  // The executable's log directory in place of /var/log/zelconfig.
  fs::create_directories(Home);
  std::string Command = "cd '" + Logs + "' && ZELCONFIG_LOG_DIR='" + Home + "' " +
                        zeltest::ExeWords(ZEL_ZELCONFIG_EXE) + " --efivars '" + Efivars +
                        "' -s </dev/null >/dev/null 2>&1";
  EXPECT_EQ(0, std::system(Command.c_str()));
  EXPECT_EQ(1u, Contents(Home).size());
  EXPECT_TRUE(Contents(Logs).empty());
}

TEST_F(Zelconfig, TaskLeavesTheAttributesAndTheFormedRequest) {
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  Result R = WithEfivars({"-t", "19", "-p", "1", "-n"});
  EXPECT_EQ(0, R.Status);
  EXPECT_EQ("", R.Err);
  EXPECT_EQ(FileBytes(zeltest::Hex("24 4F 58 50 25 00 20 00 02 FA 19 FF 00 00 00 00 00 00 00 00 00 00 00 "
                                   "00 00 00 00 00 00 00 00 00 06 05 00 01 80")),
            Variable());
}

// Where the shell resets, zelconfig ends the run (log written), says so on
// stderr and exits 0; with --reboot it asks the init system instead.
TEST_F(Zelconfig, ResetEndsTheRunOrAsksInitForAReboot) {
  const struct {
    bool Reboot;
    bool Systemd;
    int CommandStatus;
    std::vector<std::string> Commands;
    std::string Err;
    int Status;
  } Cases[] = {
      {false, true, 0, {}, kRebootLine, 0},
      {true, true, 0, {"systemctl reboot"}, "", 0},
      {true, false, 0, {"reboot"}, "", 0},
      {true, false, 1, {"reboot"}, "zelconfig: 'reboot' failed; " + kRebootLine.substr(11), 1},
  };
  for (const auto &Case : Cases) {
    Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
    Commands.clear();
    ShellStatus = Case.CommandStatus;
    Env.SystemdRuns = [&Case] { return Case.Systemd; };
    std::vector<std::string> Args = {"-t", "3"};
    if (Case.Reboot) {
      Args.push_back("--reboot");
    }
    Result R = WithEfivars(Args);
    Result Shelled = Shell(Discovery(), "-t 3");
    EXPECT_EQ(Case.Status, R.Status);
    EXPECT_EQ(Case.Err, R.Err);
    EXPECT_EQ(Case.Commands, Commands);
    EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
    EXPECT_EQ(Contents(ShellLogs), Contents(Logs));
    EXPECT_EQ(FileBytes(zeltest::Hex("24 4F 58 50 20 00 20 00 02 A1 03 FF 00 00 00 00 00 00 00 00 00 00 00 "
                                     "00 00 00 00 00 00 00 00 00")),
              Variable());
  }
}

// Files that hold no usable variable: the shell's transcript for the
// status the driver sees, and one line on stderr where the status alone
// does not say what happened.
TEST_F(Zelconfig, UnusableVariableFilesGiveTheShellsReadErrors) {
  const std::string Path = Efivars + "/" + kVarFile;
  const struct {
    const char *Name;
    std::string Content; // "" leaves no file
    const char *ShellFault;
    std::string Err;
  } Cases[] = {
      {"absent", "", nullptr, "zelconfig: ERROR: EFI Variable read error, EFI Status 0x0000000E\n"},
      {"3 bytes", std::string("\x07\x00\x00", 3), "GetVariable=EFI_DEVICE_ERROR",
       "zelconfig: " + Path +
           ": 3 bytes, shorter than the 4 attribute bytes: not a variable, treated as unreadable\n"
           "zelconfig: ERROR: EFI Variable read error, EFI Status 0x00000007\n"},
      {"5000 data bytes", FileBytes(std::vector<uint8_t>(5000, 0x24)), nullptr,
       "zelconfig: ERROR: EFI Variable read error, EFI Status 0x00000005 -> Buffer too small => Increase "
       "buffer "
       "size\n"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove(Path);
    if (!Case.Content.empty()) {
      Store(Path, Case.Content);
    }
    std::vector<std::string> Extra;
    std::vector<uint8_t> Block;
    if (Case.ShellFault != nullptr) {
      Extra = {"--fail", Case.ShellFault};
      Block = {1};
    } else if (!Case.Content.empty()) {
      Block.assign(Case.Content.begin() + 4, Case.Content.end());
    }
    Result Shelled = Shell(Block, "-s", Extra);
    Result R = WithEfivars({"-s"});
    EXPECT_EQ(zelconfig::kExitFailed, R.Status);
    EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
    EXPECT_EQ(Case.Err, R.Err);
    EXPECT_EQ(Case.Content.empty() ? "<absent>" : Case.Content, Variable());
  }
}

// A write that fails or comes out short leaves the variable as it was (or no
// variable where there was none); errno gives the status the driver reports.
TEST_F(Zelconfig, FailedOrShortWritesLeaveTheOldVariable) {
  const std::string Path = Efivars + "/" + kVarFile;
  const std::string Old = FileBytes(Discovery());
  const struct {
    const char *Name;
    int Errno; // 0: a short write
    const char *Status;
    const char *Code; // the status in ZelConfig's error line
    std::string Err;
  } Cases[] = {
      {"read-only", EROFS, "EFI_WRITE_PROTECTED", "08", "cannot write: Read-only file system"},
      {"not permitted", EPERM, "EFI_WRITE_PROTECTED", "08", "cannot write: Operation not permitted"},
      {"denied", EACCES, "EFI_ACCESS_DENIED", "0F", "cannot write: Permission denied"},
      {"full", ENOSPC, "EFI_OUT_OF_RESOURCES", "09", "cannot write: No space left on device"},
      {"I/O error", EIO, "EFI_DEVICE_ERROR", "07", "cannot write: Input/output error"},
      {"other", EBADF, "EFI_DEVICE_ERROR", "07", "cannot write: Bad file descriptor"},
      {"short", 0, "EFI_DEVICE_ERROR", "07",
       "short write: 20 of 41 bytes; the variable is put back as it was"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Store(Path, Old);
    Env.Calls = [&Case] {
      host::EfivarfsCalls Calls = host::EfivarfsCalls::System();
      auto Real = Calls.Write;
      bool Failed = false;
      Calls.Write = [&Case, Real, Failed](int Fd, const void *Buffer, size_t Count) mutable -> ssize_t {
        if (Failed) {
          return Real(Fd, Buffer, Count); // putting the old content back
        }
        Failed = true;
        if (Case.Errno == 0) {
          return Real(Fd, Buffer, Count / 2);
        }
        errno = Case.Errno;
        return -1;
      };
      return Calls;
    };
    Result R = WithEfivars({"-t", "19", "-p", "1", "-n"});
    Result Shelled =
        Shell(Discovery(), "-t 19 -p 1 -n", {"--fail", std::string("SetVariable=") + Case.Status});
    EXPECT_EQ(zelconfig::kExitFailed, R.Status);
    EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
    EXPECT_EQ("zelconfig: " + Path + ": " + Case.Err +
                  "\nzelconfig: ERROR: EFI Variable write error, EFI Status 0x000000" + Case.Code + "\n",
              R.Err);
    EXPECT_EQ(Old, Variable());
  }
  // Where there was no variable, none is left behind.
  fs::remove(Path);
  auto Dir = std::make_unique<host::EfivarfsVariables>(Efivars);
  Dir->Calls().Write = [](int, const void *, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(EFI_DEVICE_ERROR, Dir->Set(u"OobVbhTpmData", gOobVbhTpmDataGuid, 7, {1, 2, 3}));
  EXPECT_FALSE(fs::exists(Path));
}

// The immutable flag efivarfs sets is cleared for the one write and set back;
// as on efivarfs, the file cannot be opened for writing while it is set. A
// file system without the flags ioctl is no obstacle.
TEST_F(Zelconfig, ImmutableFlagIsClearedForTheOneWriteAndSetBack) {
  for (bool Supported : {true, false}) {
    SCOPED_TRACE(Supported ? "flags" : "no flags ioctl");
    Store(Efivars + "/" + kVarFile, FileBytes({9, 9, 9, 9, 9, 9, 9, 9}));
    host::EfivarfsVariables Vars(Efivars);
    std::vector<std::string> Calls;
    int FileFlags = Supported ? 0x10 : 0;
    auto RealOpen = Vars.Calls().Open;
    // The immutable file refuses to be opened for writing; a new file beside
    // it may be made.
    Vars.Calls().Open = [&](int Dir, const char *Name, int Mode, mode_t Perm) {
      if ((Mode & O_ACCMODE) != O_RDONLY && (FileFlags & FS_IMMUTABLE_FL) != 0 &&
          std::string(Name) == kVarFile) {
        errno = EPERM;
        return -1;
      }
      return RealOpen(Dir, Name, Mode, Perm);
    };
    auto RealWrite = Vars.Calls().Write;
    Vars.Calls().Write = [&](int Fd, const void *Buffer, size_t Count) {
      Calls.push_back("write " + std::to_string(Count));
      return RealWrite(Fd, Buffer, Count);
    };
    Vars.Calls().Ioctl = [&](int, unsigned long Request, int *Flags) {
      if (!Supported) {
        errno = ENOTTY;
        return -1;
      }
      if (Request == FS_IOC_GETFLAGS) {
        *Flags = FileFlags;
        Calls.push_back("get");
      } else {
        FileFlags = *Flags;
        Calls.push_back("set " + std::to_string(*Flags));
      }
      return 0;
    };
    EXPECT_EQ(EFI_SUCCESS, Vars.Set(u"OobVbhTpmData", gOobVbhTpmDataGuid, 7, {1, 2, 3}));
    std::vector<std::string> Expected =
        Supported ? std::vector<std::string>{"get", "get", "set 0", "write 7", "set 16"}
                  : std::vector<std::string>{"write 7"};
    EXPECT_EQ(Expected, Calls);
    EXPECT_EQ(FileBytes({1, 2, 3}), Variable());
  }
}

// A log name held by a symbolic link (dangling or not), a FIFO or a
// directory is neither opened nor removed: the run takes ZelConfig's
// log-create-error path, as the shell's does when CreateFile fails, with one
// line naming the file; what the name points at is untouched. The log made
// is 0640 whatever the umask.
TEST_F(Zelconfig, LogNameHeldByALinkFifoOrDirectoryIsLeftAlone) {
  const std::string Name = "ZelConfig-s-20201210-153045.Log";
  const std::string Planted = Logs + "/" + Name;
  const std::string Target = Dir.Path() + "/target";
  const struct {
    const char *Kind;
    std::function<void()> Plant;
    bool TargetExists;
  } Cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(Target, Planted); }, false},
      {"a symbolic link",
       [&] {
         Store(Target, "root only\n");
         fs::create_symlink(Target, Planted);
       },
       true},
      {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(Planted.c_str(), 0644)); }, false},
      {"a directory", [&] { fs::create_directory(Planted); }, false},
  };
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  Result Shelled = Shell(Discovery(), "-s", {"--fail", "CreateFile=EFI_ACCESS_DENIED"});
  ASSERT_NE(std::string::npos, Shelled.Out.find("ERROR: Log File Create error"));
  for (const auto &Case : Cases) {
    SCOPED_TRACE(std::string(Case.Kind) + (Case.TargetExists ? " to a file" : ""));
    fs::remove_all(Logs);
    fs::create_directories(Logs);
    fs::remove(Target);
    Case.Plant();
    auto Before = fs::symlink_status(Planted).type();
    Result R = WithEfivars({"-s"});
    EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
    EXPECT_EQ(zelconfig::kExitLogNotWritten, R.Status);
    EXPECT_EQ("zelconfig: " + Name + " is " + Case.Kind +
                  ": not replaced\nzelconfig: the run succeeded but its log file was not written (" + Name +
                  ")\n",
              R.Err);
    EXPECT_EQ(Before, fs::symlink_status(Planted).type());
    EXPECT_EQ(Case.TargetExists ? std::optional<std::string>("root only\n") : std::nullopt, Slurp(Target));
  }
  fs::remove_all(Logs);
  fs::create_directories(Logs);
  mode_t Mask = umask(0);
  Result R = WithEfivars({"-s"});
  umask(Mask);
  EXPECT_EQ("", R.Err);
  EXPECT_EQ(0640u, static_cast<unsigned>(fs::status(Planted).permissions()));
}

// A symbolic link (even to a good variable's file), a FIFO or a directory in
// the variable's place is neither read nor written: ZelConfig's
// device-error path, as the shell's when GetVariable fails so, one line
// naming the file, exit status 3, and the run does not wait on the FIFO.
TEST_F(Zelconfig, VariableFileThatIsNotARegularFileIsRefused) {
  const std::string Path = Efivars + "/" + kVarFile;
  const std::string Target = Dir.Path() + "/target";
  const struct {
    const char *Kind;
    std::function<void()> Plant;
  } Cases[] = {
      {"a symbolic link", [&] { fs::create_symlink(Target, Path); }},
      {"a FIFO", [&] { ASSERT_EQ(0, mkfifo(Path.c_str(), 0644)); }},
      {"a directory", [&] { fs::create_directory(Path); }},
  };
  const struct {
    const char *Args;
    const char *Doing;
  } Commands[] = {{"-s", "read"}, {"-t 19 -p 1 -n", "read"}};
  for (const auto &Command : Commands) {
    Result Shelled = Shell(Discovery(), Command.Args, {"--fail", "GetVariable=EFI_DEVICE_ERROR"});
    for (const auto &Case : Cases) {
      SCOPED_TRACE(std::string(Command.Args) + ", " + Case.Kind);
      fs::remove_all(Logs);
      fs::create_directories(Logs);
      fs::remove_all(Path);
      Store(Target, FileBytes(Discovery()));
      Case.Plant();
      std::vector<std::string> Words;
      std::istringstream In(Command.Args);
      for (std::string W; In >> W;) {
        Words.push_back(W);
      }
      Result R = WithEfivars(Words);
      EXPECT_EQ(zelconfig::kExitFailed, R.Status);
      EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
      EXPECT_EQ("zelconfig: " + Path + " is " + Case.Kind + ": not " + Command.Doing +
                    "\nzelconfig: ERROR: EFI Variable read error, EFI Status 0x00000007\n",
                R.Err);
      EXPECT_EQ(FileBytes(Discovery()), Slurp(Target).value_or(""));
      EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(Path)));
    }
  }
  fs::remove_all(Path);
}

// SIGTERM, SIGINT or SIGHUP arriving after the immutable flag was cleared
// (raised from inside the flags call, with a pause) waits until the flag is
// set back: the signal then ends the run, the flag is set and the variable
// holds the whole new request, or the old one where the write failed.
TEST_F(Zelconfig, SignalsWaitUntilTheFlagIsSetBack) {
  // What this checks is the kernel's holding and delivery of signals;
  // qemu-user's emulation of them in a forked child of a threaded process
  // can spin for ever, so the cross build leaves it to the native run.
  if (std::string(ZEL_TEST_EMULATOR) != "") {
    GTEST_SKIP() << "signal delivery is the native build's to check";
  }
  struct Shared {
    int Flags;
    int Cleared;
  };
  void *Memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, Memory);
  auto *S = static_cast<Shared *>(Memory);
  const std::string Old = FileBytes(Discovery());
  const std::string Request =
      FileBytes(zeltest::Hex("24 4F 58 50 25 00 20 00 02 FA 19 FF 00 00 00 00 00 00 00 00 00 00 00 00 "
                             "00 00 00 00 00 00 00 00 06 05 00 01 80"));
  for (bool FailWrite : {false, true}) {
    // zelconfig's own three, and every other signal that ends a process and
    // can be blocked: Ctrl-\\, a user's signal, a closed pipe, a file size limit.
    for (int Signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGPIPE, SIGXFSZ}) {
      SCOPED_TRACE(std::string(strsignal(Signal)) + (FailWrite ? ", failed write" : ""));
      Store(Efivars + "/" + kVarFile, Old);
      S->Flags = FS_IMMUTABLE_FL;
      S->Cleared = 0;
      pid_t Child = fork();
      ASSERT_GE(Child, 0);
      if (Child == 0) {
        Env.Calls = [S, Signal, FailWrite] {
          host::EfivarfsCalls C = host::EfivarfsCalls::System();
          // As on efivarfs and ext4: an immutable file is not replaced.
          C.Rename = [S, Real = C.Rename](int Dir, const char *From, const char *To) {
            if ((S->Flags & FS_IMMUTABLE_FL) != 0) {
              errno = EPERM;
              return -1;
            }
            return Real(Dir, From, To);
          };
          C.Ioctl = [S, Signal](int, unsigned long Request, int *Flags) {
            if (Request == FS_IOC_GETFLAGS) {
              *Flags = S->Flags;
              return 0;
            }
            S->Flags = *Flags;
            if ((*Flags & FS_IMMUTABLE_FL) == 0) {
              S->Cleared++;
              kill(getpid(), Signal);
              usleep(20000);
            }
            return 0;
          };
          if (FailWrite) {
            C.Write = [](int, const void *, size_t) -> ssize_t {
              errno = EIO;
              return -1;
            };
          }
          return C;
        };
        Result R = WithEfivars({"-t", "19", "-p", "1", "-n"});
        _exit(100 + R.Status); // the signal ends the run before
      }
      int Status = 0;
      ASSERT_EQ(Child, waitpid(Child, &Status, 0));
      EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == Signal) << "wait status " << Status;
      EXPECT_EQ(1, S->Cleared);
      EXPECT_EQ(FS_IMMUTABLE_FL, S->Flags);
      EXPECT_EQ(FailWrite ? Old : Request, Variable());
      EXPECT_EQ((std::vector<std::string>{kVarFile}), [&] {
        std::vector<std::string> Names;
        for (const auto &E : fs::directory_iterator(Efivars)) {
          if (E.path().filename() != kSecureBootFile) {
            Names.push_back(E.path().filename().string());
          }
        }
        return Names;
      }()) << "no new file left beside the variable";
    }
  }
  munmap(Memory, sizeof(Shared));
}

// A second writer waits --wait seconds for the lock, then gives up with one
// line and exit status 6, having written nothing (no variable, no log).
// Readers take no lock.
TEST_F(Zelconfig, SecondWriterGivesUpAfterWaitingForTheLock) {
  const std::string Old = FileBytes(Discovery());
  Store(Efivars + "/" + kVarFile, Old);
  int Held = open(Efivars.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(Held, 0);
  ASSERT_EQ(0, flock(Held, LOCK_EX));
  for (const char *Wait : {"0", "1"}) {
    Result R = WithEfivars({"--wait", Wait, "-t", "19", "-p", "1", "-n"});
    EXPECT_EQ(zelconfig::kExitLocked, R.Status);
    EXPECT_EQ("", R.Out);
    EXPECT_EQ("zelconfig: another zelconfig -t is writing the variable (lock " + Efivars +
                  "); gave up after " + Wait + " s (--wait SECONDS): nothing written\n",
              R.Err);
    EXPECT_EQ(Old, Variable());
    EXPECT_TRUE(Contents(Logs).empty());
  }
  EXPECT_EQ(0, WithEfivars({"-s"}).Status);
  close(Held);
  EXPECT_EQ(0, WithEfivars({"--wait", "0", "-t", "19", "-p", "1", "-n"}).Status);
  for (const char *Bad : {"", "x", "-1", "1.5", "86401"}) {
    Result R = WithEfivars({"--wait", Bad, "-s"});
    EXPECT_EQ(zelconfig::kExitUsage, R.Status) << Bad;
    EXPECT_EQ("zelconfig: option --wait takes a whole number of seconds (0 to 86400)\n", R.Err) << Bad;
  }
}

// Each environment error is one line and a non-zero exit, with nothing
// written: no log file, no variable.
TEST_F(Zelconfig, EnvironmentErrorsStopBeforeAnythingIsWritten) {
  std::string Root = Dir.Path() + "/root";
  const struct {
    const char *Name;
    const char *Make; // directory made below Root
    unsigned Uid;
    std::vector<std::string> Args;
    std::string Err;
  } Cases[] = {
      {"no UEFI",
       "",
       0,
       {"-s"},
       "zelconfig: this system was not booted with UEFI (there is no /sys/firmware/efi)\n"},
      {"not mounted",
       "sys/firmware/efi/efivars",
       0,
       {"-s"},
       "zelconfig: efivarfs is not mounted on /sys/firmware/efi/efivars; mount it with: mount -t efivarfs "
       "efivarfs /sys/firmware/efi/efivars\n"},
      {"-t without root",
       "",
       1000,
       {"--efivars", Efivars, "-t", "19", "-p", "1"},
       "zelconfig: -t writes the request variable and needs root (try: sudo zelconfig ...)\n"},
      {"missing --efivars",
       "",
       0,
       {"--efivars", Dir.Path() + "/none", "-s"},
       "zelconfig: --efivars " + Dir.Path() + "/none: no such directory\n"},
  };
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove_all(Root);
    fs::create_directories(Root + "/" + Case.Make);
    Env.SysRoot = Root;
    unsigned Uid = Case.Uid;
    Env.Uid = [Uid] { return Uid; };
    Result R = Run(Case.Args);
    EXPECT_EQ(zelconfig::kExitEnvironment, R.Status);
    EXPECT_EQ("", R.Out);
    EXPECT_EQ(Case.Err, R.Err);
    EXPECT_TRUE(Contents(Logs).empty());
    EXPECT_EQ(FileBytes(Discovery()), Variable());
  }
  // -s needs no root.
  EXPECT_EQ(0, WithEfivars({"-s"}).Status);
}

// -t writes in the --efivars directory only when its path is the caller's
// to trust: not through another user's link, not into a directory others
// may write in. The administrator's own link is followed.
TEST_F(Zelconfig, TaskRefusesAnEfivarsPathAnotherUserCouldSteer) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a directory to another user";
  }
  const std::string Home = Dir.Path() + "/home";
  fs::create_directories(Home);
  ASSERT_EQ(0, ::chown(Home.c_str(), 65534, 65534));
  fs::create_symlink(Efivars, Home + "/efivars");
  fs::create_symlink(Efivars, Dir.Path() + "/admins-link");
  const struct {
    const char *Name;
    std::string Path;
    mode_t Mode;
    int Exit;
    std::string Err;
  } Cases[] = {
      {"the administrator's link", Dir.Path() + "/admins-link", 0755, 0, ""},
      {"another user's link", Home + "/efivars", 0755, 1,
       "zelconfig: --efivars " + Home + "/efivars is refused: its path passes from user 65534's " + Home +
           " into root's " + Home + "/efivars; nothing written\n"},
      {"writable by everyone", Efivars, 0777, 1,
       "zelconfig: --efivars " + Efivars +
           " is refused: everyone may write in it and it is not a sticky directory of root's; nothing "
           "written\n"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
    ASSERT_EQ(0, ::chmod(Efivars.c_str(), Case.Mode));
    Result R = Run({"--efivars", Case.Path, "-t", "19", "-p", "1", "-n"});
    EXPECT_EQ(Case.Exit, R.Status);
    EXPECT_EQ(Case.Err, R.Err);
    EXPECT_EQ(Case.Exit == 0, FileBytes(Discovery()) != Variable());
    EXPECT_EQ(Case.Exit == 0 ? 1u : 0u, Contents(Logs).size());
    fs::remove_all(Logs);
    fs::create_directories(Logs);
  }
}

// A plain --efivars directory is its owner's to write without root, when no
// one else may write it; efivarfs always needs root.
TEST_F(Zelconfig, OwnerOfAPlainDirectoryWritesWithoutRoot) {
  const struct {
    const char *Name;
    unsigned Uid;
    bool Efivarfs;
    mode_t Mode;
    int Exit;
  } Cases[] = {
      {"the owner", 1000, false, 0755, 0},
      {"efivarfs", 1000, true, 0755, zelconfig::kExitEnvironment},
      {"others may write it", 1000, false, 0775, zelconfig::kExitEnvironment},
      {"another user's", 1001, false, 0755, zelconfig::kExitEnvironment},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
    ASSERT_EQ(0, chown(Efivars.c_str(), 1000, 1000));
    ASSERT_EQ(0, chmod(Efivars.c_str(), Case.Mode));
    unsigned Uid = Case.Uid;
    Env.Uid = [Uid] { return Uid; };
    bool Efivarfs = Case.Efivarfs;
    Env.IsEfivarfs = [Efivarfs](const std::string &) { return Efivarfs; };
    Result R = Run({"--efivars", Efivars, "-t", "19", "-p", "1", "-n"});
    EXPECT_EQ(Case.Exit, R.Status);
    EXPECT_EQ(Case.Exit == 0, FileBytes(Discovery()) != Variable());
    fs::remove_all(Logs);
    fs::create_directories(Logs);
  }
}

TEST_F(Zelconfig, OwnOptionsAreLongAndTheRestIsZelConfigs) {
  const struct {
    std::vector<std::string> Args;
    std::vector<std::string> Command;
    std::string Error;
  } Cases[] = {
      {{"-s", "--efivars", "D", "-a"}, {"-s", "-a"}, ""},
      {{"--efivars=D", "--no-key-input", "-t", "3"}, {"-t", "3"}, ""},
      {{"--reboot", "--", "--help", "-s"}, {"--help", "-s"}, ""},
      {{"--yaml"}, {}, "unknown option '--yaml' (see zelconfig --help)"},
      {{"-s", "--efivars"}, {"-s"}, "option --efivars needs a value"},
      {{"--reboot=yes"}, {}, "option --reboot takes no value"},
  };
  for (const auto &Case : Cases) {
    zelconfig::Options O;
    std::string Error;
    EXPECT_EQ(Case.Error.empty(), zelconfig::ParseOptions(Case.Args, &O, &Error));
    EXPECT_EQ(Case.Error, Error);
    if (Case.Error.empty()) {
      EXPECT_EQ(Case.Command, O.Command);
    }
  }
  Result R = Run({"--yaml", "-s"});
  EXPECT_EQ(zelconfig::kExitUsage, R.Status);
  EXPECT_EQ("zelconfig: unknown option '--yaml' (see zelconfig --help)\n", R.Err);
}

// The simulated platform firmware on the same directory: its power-on
// stores the discovery answer, zelconfig stores a request, and one simulated
// reset performs it; the simulator's state stays in the directory.
TEST_F(Zelconfig, SimulatedFirmwarePerformsTheRequestInTheDirectory) {
  auto Reset = [this] {
    Result R = zeltest::RunShell({"--efivars", Efivars, "--platform", "default", "--reset"});
    EXPECT_EQ(0, R.Status);
    return R.Err;
  };
  EXPECT_EQ("zel-shell: system reset\n", Reset());
  EXPECT_EQ(FileBytes(Discovery()), Variable());
  EXPECT_EQ(4u, Contents(Efivars).size()); // the variable, the profile, the state and SecureBoot
  ASSERT_EQ(0, WithEfivars({"-t", "19", "-p", "1", "-n"}).Status);
  EXPECT_EQ("zel-shell: system reset (simulated firmware performed task 0x19, Status 0x00)\n", Reset());
  EXPECT_EQ(FileBytes(PerformedKrm()), Variable());
  // The platform is provisioned now, and stays so at the next power-on.
  EXPECT_EQ("zel-shell: system reset\n", Reset());
  std::string State = Contents(Efivars).at("ZelSimState-6a1e3f55-2c7b-4e0d-9b84-5d2f7c1a0e93");
  EXPECT_NE(std::string::npos, State.find("krm-provisioned = yes\n"));
}

// The executable: console text on stdout with LF line ends, the log with
// CR LF, the reset line on stderr, exit status 0; stdin at its end means no key.
TEST_F(Zelconfig, ExecutableWritesStdoutStderrAndTheLog) {
  ASSERT_TRUE(fs::exists(ZEL_ZELCONFIG_EXE)) << ZEL_ZELCONFIG_EXE;
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  std::string Command = "cd '" + Logs + "' && " + zeltest::ExeWords(ZEL_ZELCONFIG_EXE) + " --efivars '" +
                        Efivars + "' -t 3 </dev/null >" + Dir.Path() + "/out 2>" + Dir.Path() + "/err";
  int Raw = std::system(Command.c_str());
  ASSERT_TRUE(WIFEXITED(Raw));
  EXPECT_EQ(0, WEXITSTATUS(Raw));
  EXPECT_EQ(kRebootLine, Slurp(Dir.Path() + "/err"));
  std::string Out = *Slurp(Dir.Path() + "/out");
  EXPECT_EQ(std::string::npos, Out.find('\r'));
  auto Logged = Contents(Logs);
  ASSERT_EQ(1u, Logged.size());
  EXPECT_EQ(0u, Logged.begin()->first.find("ZelConfig-t-"));
  EXPECT_NE(std::string::npos, Logged.begin()->second.find("INFO: Initiate ZEL Task } Success\r\n"));
  EXPECT_EQ(
      FileBytes(zeltest::Hex(
          "24 4F 58 50 20 00 20 00 02 A1 03 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
      Variable());
}

// -h, --help and --version where there is neither UEFI nor efivarfs: the
// help pages as the shell shows them, with their log file; -s there is
// still the environment error.
TEST_F(Zelconfig, HelpAndVersionNeedNoUefi) {
  std::string Root = Dir.Path() + "/bios";
  fs::create_directories(Root);
  Env.SysRoot = Root;
  Env.Uid = [] { return 1000u; };
  Result Shelled = Shell({}, "-h");
  Result R = Run({"-h"});
  EXPECT_EQ(0, R.Status);
  EXPECT_EQ("", R.Err);
  EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
  EXPECT_EQ(Contents(ShellLogs), Contents(Logs));
  EXPECT_EQ(1u, Contents(Logs).size());
  for (const char *Option : {"--help", "--version"}) {
    Result Own = Run({Option});
    EXPECT_EQ(0, Own.Status) << Option;
    EXPECT_EQ("", Own.Err) << Option;
  }
  // A -t line the parser refuses writes nothing: no UEFI, no root, no lock.
  Result RefusedShell = Shell({}, "-t 999");
  Result Refused = Run({"-t", "999"});
  EXPECT_EQ(zelconfig::kExitUsage, Refused.Status);
  EXPECT_EQ(
      "zelconfig: ERROR: Parameter -t specified but number too large; the tasks are 01 02 03 04 05 06 0B "
      "0C 0D 0E 0F 10 11 17 19 1A (see zelconfig --list-tasks)\n",
      Refused.Err);
  EXPECT_EQ(CrlfToLf(RefusedShell.Out), Refused.Out);
  EXPECT_EQ(zelconfig::kExitEnvironment, Run({"-s"}).Status);
}

// A clock whose waits are virtual and counted.
EFI_TIME TestTime() {
  EFI_TIME Time{};
  host::FixedClock::Parse(kTime, &Time);
  return Time;
}

struct CountingClock : host::FixedClock {
  explicit CountingClock(uint64_t *Waited) : host::FixedClock(TestTime()), Waited_(Waited) { Virtual = true; }
  void Wait(uint64_t Microseconds) override { *Waited_ += Microseconds; }
  uint64_t *Waited_;
};

// Keys from stdin when it is not a terminal: once it has ended no key can
// come, and each countdown shows its digits without waiting; the console
// and the log are those of countdowns that expired. Bytes still waiting
// in a pipe are keys as before; a key source that never ends waits the
// shell's ten steps of two seconds.
TEST_F(Zelconfig, EndedStdinEndsCountdownsWithoutWaiting) {
  uint64_t Waited = 0;
  Env.MakeClock = [&Waited] { return std::make_unique<CountingClock>(&Waited); };
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  const struct {
    const char *Name;
    std::string Piped; // the bytes of a closed pipe on stdin
    bool DevNull;
    const char *ShellKeys;
    uint64_t Waits; // a key is read after the countdown's first step, as in the shell
    int Exit;
  } Cases[] = {
      {"/dev/null", "", true, "", 0, 0},
      {"closed empty pipe", "", false, "", 0, 0},
      {"pipe holding S", "S", false, "S", 2000000, zelconfig::kExitFailed},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    int Fd = -1;
    if (Case.DevNull) {
      Fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    } else {
      int Pipe[2];
      ASSERT_EQ(0, pipe(Pipe));
      ASSERT_EQ(static_cast<ssize_t>(Case.Piped.size()),
                write(Pipe[1], Case.Piped.data(), Case.Piped.size()));
      close(Pipe[1]);
      Fd = Pipe[0];
    }
    ASSERT_GE(Fd, 0);
    Env.Keys = [Fd] { return std::make_unique<host::FdKeys>(Fd); };
    Keys = Case.ShellKeys;
    Waited = 0;
    Result Shelled = Shell(Discovery(), "-s -v");
    Result R = WithEfivars({"-s", "-v"});
    close(Fd);
    EXPECT_EQ(Case.Exit, R.Status);
    EXPECT_EQ(Case.Waits, Waited);
    EXPECT_EQ(CrlfToLf(Shelled.Out), R.Out);
    EXPECT_EQ(Contents(ShellLogs), Contents(Logs));
    fs::remove_all(Logs);
    fs::remove_all(ShellLogs);
    fs::create_directories(Logs);
    fs::create_directories(ShellLogs);
  }
  // A key source that never ends: the whole countdown is waited.
  Env.Keys = [] { return std::make_unique<host::ScriptKeys>(""); };
  Waited = 0;
  EXPECT_EQ(0, WithEfivars({"-s", "-v"}).Status);
  EXPECT_EQ(10u * 2000000u, Waited);
}

// -t refuses to replace a stored request the firmware has not performed:
// one line, nothing written (no variable change, no log file), exit 5;
// --replace-pending replaces it; a performed block is replaced as always.
TEST_F(Zelconfig, PendingRequestIsNotReplacedWithoutReplacePending) {
  const std::vector<uint8_t> Pending = zeltest::Hex(
      "24 4F 58 50 20 00 20 00 02 A1 03 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  Store(Efivars + "/" + kVarFile, FileBytes(Pending));
  Result Refused = WithEfivars({"-t", "19", "-p", "1", "-n"});
  EXPECT_EQ(zelconfig::kExitPending, Refused.Status);
  EXPECT_EQ("", Refused.Out);
  EXPECT_EQ(
      "zelconfig: a request for task 0x03 (Enable VBH/dTPM) is stored and not performed yet: reboot to let "
      "the platform firmware perform it and check with zelconfig -s, or give --replace-pending to replace "
      "it; "
      "nothing was written\n",
      Refused.Err);
  EXPECT_EQ(FileBytes(Pending), Variable());
  EXPECT_TRUE(Contents(Logs).empty());
  EXPECT_EQ(zelconfig::kExitPending, WithEfivars({"--json", "-t", "19", "-p", "1", "-n"}).Status);
  EXPECT_EQ(FileBytes(Pending), Variable());

  // -s says it plainly after the decode, on stderr (the console text is the shell's).
  Result Status = WithEfivars({"-s"});
  EXPECT_EQ(0, Status.Status);
  EXPECT_EQ("zelconfig: task 0x03 (Enable VBH/dTPM) is pending since it was written: the platform firmware "
            "performs it at the next boot\n",
            Status.Err);
  EXPECT_EQ(CrlfToLf(Shell(Pending, "-s").Out), Status.Out);
  fs::remove_all(Logs);
  fs::create_directories(Logs);

  Result Replaced = WithEfivars({"--replace-pending", "-t", "19", "-p", "1", "-n"});
  EXPECT_EQ(0, Replaced.Status);
  EXPECT_EQ("", Replaced.Err);
  Result Shelled = Shell(Pending, "-t 19 -p 1 -n");
  EXPECT_EQ(CrlfToLf(Shelled.Out), Replaced.Out);
  std::string Dumped = ShellVariable();
  EXPECT_EQ(FileBytes({Dumped.begin(), Dumped.end()}), Variable());
  // The KRM request just written is pending in its turn; a performed block,
  // and a request the firmware would refuse (checksum wrong), are not.
  EXPECT_EQ(zelconfig::kExitPending, WithEfivars({"-t", "3", "-n"}).Status);
  Store(Efivars + "/" + kVarFile, FileBytes(PerformedKrm()));
  EXPECT_EQ(0, WithEfivars({"-t", "3", "-n"}).Status);
  std::vector<uint8_t> Corrupt = Pending;
  Corrupt[offsetof(ZEL_HEADER, Checksum)] ^= 1;
  Store(Efivars + "/" + kVarFile, FileBytes(Corrupt));
  EXPECT_EQ(0, WithEfivars({"-t", "3", "-n"}).Status);
}

// Secure Boot's state in the -s document: the SecureBoot variable read as
// 1 or 0; anything else (absent, short, a symlink or a FIFO planted in its
// place) is null with one line on stderr, and the run goes on.
TEST_F(Zelconfig, SecureBootStateInTheStatusDocument) {
  const std::string Path = Efivars + "/" + kSecureBootFile;
  const std::string Note = "zelconfig: Secure Boot's state is not known: " + std::string(kSecureBootFile) +
                           " in " + Efivars + ": ";
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  Store(Dir.Path() + "/elsewhere", std::string("\x06\x00\x00\x00\x01", 5));
  const struct {
    const char *Name;
    std::function<void()> Make;
    const char *Json;
    std::string Err;
  } Cases[] = {
      {"enabled", [&] { Store(Path, std::string("\x06\x00\x00\x00\x01", 5)); }, "true", ""},
      {"disabled", [&] { Store(Path, std::string("\x06\x00\x00\x00\x00", 5)); }, "false", ""},
      {"absent", [] {}, "null", Note + "no such variable\n"},
      {"short", [&] { Store(Path, std::string("\x06\x00\x00\x00", 4)); }, "null",
       Note + "it holds 4 bytes, not the attributes and one byte 0 or 1\n"},
      {"symlink", [&] { fs::create_symlink(Dir.Path() + "/elsewhere", Path); }, "null",
       Note + "Too many levels of symbolic links\n"},
      {"fifo", [&] { ASSERT_EQ(0, mkfifo(Path.c_str(), 0600)); }, "null", Note + "not a regular file\n"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    fs::remove(Path);
    Case.Make();
    Result R = WithEfivars({"--json", "-s"});
    EXPECT_EQ(0, R.Status);
    EXPECT_NE(std::string::npos, R.Out.find("\n  \"secure_boot\": " + std::string(Case.Json) + ",\n"));
    EXPECT_EQ(Case.Err, R.Err);
  }
  // -t does not ask.
  fs::remove(Path);
  Result Task = WithEfivars({"-t", "3", "-n"});
  EXPECT_EQ(0, Task.Status);
  EXPECT_EQ("", Task.Err);
}

// A log file that cannot be written: the run's own result stands in the
// document, the log member says so, and the exit status is 4 in every mode.
TEST_F(Zelconfig, LogFileNotWrittenExitsFour) {
  Store(Efivars + "/" + kVarFile, FileBytes(PerformedKrm()));
  std::string Missing = Dir.Path() + "/missing/";
  for (const char *Mode : {"", "--json", "--summary", "--prometheus"}) {
    SCOPED_TRACE(Mode);
    std::vector<std::string> Args = {"-s", "-z", Missing};
    if (*Mode != 0) {
      Args.insert(Args.begin(), Mode);
    }
    Result R = WithEfivars(Args);
    EXPECT_EQ(zelconfig::kExitLogNotWritten, R.Status);
    EXPECT_EQ("zelconfig: cannot create ZelConfig-s-z-20201210-153045.Log in " + Dir.Path() +
                  "/missing: No such file or directory\n"
                  "zelconfig: the run succeeded but its log file was not written (" +
                  Missing + "ZelConfig-s-z-20201210-153045.Log)\n",
              R.Err);
    if (std::string(Mode) == "--summary") {
      EXPECT_EQ("OobVbhTpmData: task 0x19 KRM Handler, performed, Status 0x00 Success; KRM provisioned; "
                "1 error, 1 warning; log file not written\n",
                R.Out);
    }
  }
  // A run that failed for itself keeps its own status.
  fs::remove(Efivars + "/" + kVarFile);
  EXPECT_EQ(zelconfig::kExitFailed, WithEfivars({"-s", "-z", Missing}).Status);
}

// The executable with stdin at its end (/dev/null): -h gives the help pages
// and -s -v the status with each countdown's digits, as with no key at all,
// without waiting (a wait would outlast the time limit: 5 and 2 countdowns
// of 20 s each).
TEST_F(Zelconfig, ExecutableOnDevNullDoesNotWait) {
  ASSERT_TRUE(fs::exists(ZEL_ZELCONFIG_EXE)) << ZEL_ZELCONFIG_EXE;
  Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
  for (const std::string Args : {"-h", "-s -v"}) {
    SCOPED_TRACE(Args);
    Keys = "";
    Result Shelled = Shell(Discovery(), Args);
    std::string Command = "cd '" + Logs + "' && timeout 10 " + zeltest::ExeWords(ZEL_ZELCONFIG_EXE) +
                          " --efivars '" + Efivars + "' " + Args + " </dev/null >" + Dir.Path() +
                          "/out 2>/dev/null";
    int Raw = std::system(Command.c_str());
    ASSERT_TRUE(WIFEXITED(Raw));
    EXPECT_EQ(0, WEXITSTATUS(Raw));
    // The log's name holds the system clock's time; the rest is the shell's.
    std::string Out = *Slurp(Dir.Path() + "/out");
    std::string Want = CrlfToLf(Shelled.Out);
    std::string Stamp = "-20201210-153045.Log";
    for (size_t At = Want.find(Stamp); At != std::string::npos; At = Want.find(Stamp, At + 1)) {
      Out.replace(At, Stamp.size(), Stamp);
    }
    EXPECT_EQ(Want, Out);
    EXPECT_EQ(1u, Contents(Logs).size());
    fs::remove_all(Logs);
    fs::create_directories(Logs);
  }
}

} // namespace

// zel-shell: option handling, the three modes (one command line, script,
// prompt), the variable store across runs, keys, faults and the debug file,
// run through the CLI's engine and, for its streams and exit status, through
// the executable itself.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "Harness.h"
#include "ShellRun.h"
#include "Transcripts.h"
#include "zel-shell/ZelShellRun.h"

namespace {

using zeltest::Crlf;
using zeltest::Hex;

// The script test both types this text and expects it back in dmpstore's "Variable" line, so its
// upper-case spelling is part of the expected output as well as of the input.
const std::string kGuid = "2A8EC022-11D0-43BB-A718-F0082239D8D0";
// The request for task 0x03 as forming writes it.
const std::string kTask3Request =
    "24 4F 58 50 20 00 20 00 02 A1 03 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00 00 00 00 00";

using zeltest::kZelShellOutput;

using zeltest::kBanner;

using zeltest::kInitiateDiscovery;
using zeltest::kReset;
using zeltest::kSize;
using zeltest::ReadForTask;

// Forming and writing task 0x02 (no record, 32 bytes) up to the write's result.
const std::string kInitiateTask2 = "INFO: Initiate ZEL Task { Task# 0x02\n"
                                   "INFO: Form ZEL Task Data { Task# 0x02\n"
                                   "INFO: Find ZEL Task Data Size { Task# 0x02\n"
                                   "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000020 bytes\n"
                                   "INFO: Form ZEL Header { Task# 0x02\n"
                                   "INFO: Form ZEL Header } Success\n"
                                   "      ZEL Task Data Formed: Size 0x0020 bytes\n"
                                   "INFO: Form ZEL Task Data } Success, Data Size 0x00000020 bytes\n"
                                   "      Write ZEL Data to NV Storage ->\n"
                                   "INFO: Write ZEL Data to EFI Variable {\n"
                                   "      Data Size 0x00000020 bytes\n";

using zeltest::kPrompt;

using Result = zeltest::RunResult;

// Each test gets a new fixture and so its own temporary directory, which serves as fs0: and also
// holds the host files a test names with Path (stores, scripts, dumps). What has to survive from
// one run to the next within a test therefore has to pass through a file there, as the --nvram
// test does with two separate Zel calls.
class ZelShellCli : public ::testing::Test {
protected:
  // Runs zel-shell with the fixed clock, virtual time and fs0: on the test's
  // directory, then Args, the prompt's input lines echoed as a script's are;
  // or, with Person, as for a person at a terminal: hints on, and the line
  // editor showing the prompt and the input itself.
  Result Zel(const std::vector<std::string> &Args, const std::vector<std::string> &Lines = {},
             bool Person = false) {
    // The fixed options have to stand before Args, because the first word that is no option starts
    // the command line and would take everything after it. The time given here is what log names
    // carry: 2020-12-10T15:30:45 becomes 20201210-153045, so tests can spell out file names and
    // transcripts in full.
    std::vector<std::string> All = {"--virtual-time", "--time", "2020-12-10T15:30:45", "--map", "fs0=" + Dir};
    All.insert(All.end(), Args.begin(), Args.end());
    zelshell::ShellIo Io;
    size_t Next = 0;
    // The lambda holds references to Next and to the caller's Lines, which works because RunShell
    // finishes before either goes out of scope. Returning false reports the end of the input, so
    // with the default empty Lines the very first read ends a prompt. Lines carry no line end of
    // their own.
    Io.ReadLine = [&](std::string &Line) {
      if (Next >= Lines.size()) {
        return false;
      }
      Line = Lines[Next++];
      return true;
    };
    // These three settings move together. Without Person the console output contains "Shell> " and
    // the echoed line, so transcripts show them. With Person both are left to the line editor,
    // which does not exist here, so expected transcripts hold the commands' output without prompts
    // or input.
    Io.EchoInput = !Person;
    Io.Hints = Person;
    Io.ReadLineShowsPrompt = Person;
    return zeltest::RunShell(All, Io);
  }

  std::string Path(const std::string &Name) const { return Dir + "/" + Name; }

  // A file that cannot be opened gives nullopt, while an empty file gives an empty vector, so a
  // comparison with the expected bytes fails plainly when a dump was not written. Binary mode
  // keeps the bytes as they are on disk.
  std::optional<std::vector<uint8_t>> ReadBytes(const std::string &Name) const {
    std::ifstream In(Path(Name), std::ios::binary);
    if (!In) {
      return std::nullopt;
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
  }

  // Tmp has to stay declared before Dir: members are initialised in declaration order, and Dir
  // takes its value from Tmp.Path().
  zeltest::TempDir Tmp{"zelcli"};
  const std::string Dir = Tmp.Path();
};

TEST_F(ZelShellCli, OneCommandLineGivesTheConsoleAndTheCommandsStatus) {
  Result Shell = Zel({"--", "ZelShell"});
  EXPECT_EQ(0, Shell.Status);
  EXPECT_EQ(Crlf(kZelShellOutput), Shell.Out);
  EXPECT_EQ("", Shell.Err);

  // Built-ins work as the one command line too.
  Result Builtin = Zel({"--", "echo", "built", "in"});
  EXPECT_EQ(0, Builtin.Status);
  EXPECT_EQ("built in\r\n", Builtin.Out);

  // The first word that is no option starts the command line.
  Result Unknown = Zel({"NoSuchCommand", "--help"});
  // The command line here has no "--" before it, and "--help" follows the command word. Status 3
  // with the shell's own message shows that the option went to the command; had zel-shell taken
  // it, its help text and status 0 would have come back.
  EXPECT_EQ(3, Unknown.Status);
  EXPECT_EQ(
      "'NoSuchCommand' is not recognized as an internal or external command, operable program, or script "
      "file.\r\n",
      Unknown.Out);
}

// The drives' log files are made as zelconfig makes its own: 0640 whatever
// the umask, and a name held by a symbolic link is not written through (the
// run takes ZelConfig's log-create-error path; the link's target is untouched).
TEST_F(ZelShellCli, LogFilesAreMadeAsZelconfigMakesThem) {
  // The name follows from the command's option and the fixed clock, which lets the second half of
  // the test put a symbolic link at exactly the place where the run will want its log.
  const std::string Name = "ZelConfig-h-20201210-153045.Log";
  // With a umask of 0 no permission bit is filtered out, so a file requested with, say, 0666 would
  // show up as 0666 instead of being hidden by the usual mask. The umask belongs to the whole
  // process, so the old value is put back directly after the run, before any check.
  mode_t Mask = umask(0);
  Result Made = Zel({"--", "ZelConfig", "-h"});
  umask(Mask);
  EXPECT_EQ(0, Made.Status);
  EXPECT_EQ(0640u, static_cast<unsigned>(std::filesystem::status(Path(Name)).permissions()));
  // The first run's log has to go, since create_symlink throws when the name is already taken.
  std::filesystem::remove(Path(Name));
  const std::string Target = Path("target");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the run could touch it.
  std::ofstream(Target) << "kept\n";
  std::filesystem::create_symlink(Target, Path(Name));
  Result Linked = Zel({"--", "ZelConfig", "-h"});
  EXPECT_NE(std::string::npos, Linked.Out.find("ERROR: Log File Create error"));
  // symlink_status looks at the link itself; status would follow it to the target and could not
  // tell whether the link had been replaced by a regular file.
  EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(Path(Name))));
  std::ifstream In(Target);
  EXPECT_EQ("kept\n", std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()));
}

TEST_F(ZelShellCli, ResetEndsTheRunAndDumpVarHoldsTheRequest) {
  // Without -n the task ends in a system reset. That ends the run with status 0 and one line on
  // stderr, and the dump is still written afterwards, with the new request in place of the preset
  // one.
  Result R = Zel({"--set-var", kTask3Request, "--dump-var", Path("var.bin"), "--", "ZelConfig", "-t", "1"});
  EXPECT_EQ(0, R.Status);
  EXPECT_EQ("zel-shell: system reset\n", R.Err);
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-t-20201210-153045.Log\n" + kBanner + kSize +
                 ReadForTask("0x00000020") + kInitiateDiscovery + kReset +
                 "\n"
                 "INFO: Log File -> ZelConfig-t-20201210-153045.Log\n"),
            R.Out);
  // The expected block is a 32-byte header followed by one record. Total length 44 00 is 0x0044 =
  // 68, little-endian, and the record's 24 00 is 0x0024 = 36, so 32 + 36 = 68. The checksum D9
  // makes all bytes add up to zero modulo 256: the rest sums to 0x327, and 0x327 + 0xD9 = 0x400.
  // Changing any byte here means working out D9 again.
  std::vector<uint8_t> Expected = Hex("24 4F 58 50 44 00 20 00 02 D9 01 FF");
  // resize fills the rest of the header with zeros, so the record appended next starts at offset
  // 32; the second resize pads the record to its full 36 bytes in the same way.
  Expected.resize(32, 0);
  auto Record = Hex("02 24 00 00 80");
  Expected.insert(Expected.end(), Record.begin(), Record.end());
  Expected.resize(68, 0);
  EXPECT_EQ(Expected, ReadBytes("var.bin"));
}

TEST_F(ZelShellCli, NvramCarriesTheStoredRequestToTheNextRun) {
  const std::string Nvram = Path("nvram");
  // The store file does not exist before this run, which creates it. With -n the request is
  // written without a reset, hence the empty stderr, where the previous test has the reset line.
  Result Request =
      Zel({"--nvram", Nvram, "--set-var", kTask3Request, "--", "ZelConfig", "-t", "19", "-p", "1", "-n"});
  EXPECT_EQ(0, Request.Status);
  EXPECT_EQ("", Request.Err);

  // This run is given no --set-var, so the block it decodes can have come from nowhere but the
  // store file.
  Result Status = Zel({"--nvram", Nvram, "--", "ZelConfig", "-s"});
  EXPECT_EQ(0, Status.Status);
  EXPECT_EQ("", Status.Err);
  // The decoded values can be checked against each other. The total 0x25 is the 0x20 header plus
  // the 5-byte record 06 05 00 01 80, whose last two bytes read little-endian as attribute 0x8001.
  // The signature 0x50584F24 is the byte sequence 24 4F 58 50 read the same way. Status 0xFF goes
  // with a task that is not yet performed.
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-s-20201210-153045.Log\n" + kBanner + kSize +
                 "INFO: Read ZEL NV Storage and Analyze ZEL Task Status {\n"
                 "INFO: Read ZEL Data from EFI Variable {\n"
                 "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
                 "      EFI Variable Read Success: ZEL Data Size = 0x00000025 bytes\n"
                 "INFO: Read ZEL Data from EFI Variable } Success, Data Size 0x00000025 bytes\n"
                 "      Analyze EFI Storage data ->\n"
                 "INFO: Analyze ZEL Data {\n"
                 "      ZEL Data, Size 0x00000025 bytes\n"
                 "INFO: Validate ZEL Header {\n"
                 "      ZEL Header, Size 0x00000020 bytes\n"
                 "      Offset 0x00-0x03, Signature: 0x50584F24, Valid\n"
                 "      Offset 0x04-0x05, Total Length: 0x0025 bytes, Valid\n"
                 "      Offset 0x06-0x07, Header Length: 0x0020 bytes, Valid\n"
                 "      Offset      0x08, Version: 0x02, Valid\n"
                 "      Offset      0x09, Checksum: 0xFA, Valid\n"
                 "      Offset      0x0A, Task: 0x19, Task# 0x19, Valid, Task Not yet performed\n"
                 "      Offset      0x0B, Status: 0xFF\n"
                 "      Offset 0x0C-0x0D, Reserved: 0x0000\n"
                 "      Offset 0x0E-0x0F, Feature Supported: 0x0000\n"
                 "      Offset 0x10-0x11, Feature   Enabled: 0x0000\n"
                 "      Offset 0x12-0x15, State: 0x00000000\n"
                 "      Offset      0x16, Implementation Major Version: 0x00\n"
                 "      Offset      0x17, Implementation Minor Version: 0x00\n"
                 "      Offset 0x18-0x19, TPM Usage: 0x0000\n"
                 "      Offset 0x1A-0x1F, Reserved: 0x000000000000\n"
                 "INFO: Validate ZEL Header } Success\n"
                 "INFO: Validate all additional information beyond ZEL Header {\n"
                 "      Additional Info# 0x00: ID 0x06, Length 0x0005 bytes\n"
                 "INFO: Validate all additional information beyond ZEL Header } Success\n"
                 "INFO: Locate Additional Information { ID 0x06\n"
                 "INFO: Locate Additional Information } Success, Found\n"
                 "INFO: Validate/Analyze Task Additional Information { ID 0x06\n"
                 "INFO: Analyze Additional Information { KRM Handler Task# 0x19\n"
                 "      Additional Information, Size 0x0005 bytes\n"
                 "      Offset      0x00, Identifier: 0x06, Valid\n"
                 "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
                 "      Offset 0x03-0x04, Attribute: 0x8001\n"
                 "                  Additional Information Valid? Yes, Task not yet performed\n"
                 "INFO: Analyze Additional Information } Success\n"
                 "INFO: Validate/Analyze Task Additional Information } Success\n"
                 "INFO: Analyze ZEL Data } Success\n"
                 "INFO: Read ZEL NV Storage and Analyze ZEL Task Status } Success\n"
                 "\n"
                 "INFO: Log File -> ZelConfig-s-20201210-153045.Log\n"),
            Status.Out);

  // --delete-var removes it from the store for good.
  EXPECT_EQ(0, Zel({"--nvram", Nvram, "--delete-var", "--", "ZelShell"}).Status);
  std::ifstream In(Nvram);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function called Store instead of reading the file.
  std::string Store((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // Deleting the last variable leaves a store with its heading line alone, not an empty or removed
  // file.
  EXPECT_EQ("# zel-shell variable store: NAME GUID-BYTES ATTRIBUTES DATA (hex)\n", Store);
}

TEST_F(ZelShellCli, FailInjectsFaultsIntoTheDriversServiceCalls) {
  // The fault hits the driver's write but not the preset: --set-var still puts the old request in
  // place, the command reads it, and the dump shows it unchanged after the failed write. A service
  // named without a status fails with 0x07 here. ZelConfig reports the error on the console, yet
  // the command's status stays 0, so the transcript is what proves the failure.
  Result Write = Zel({"--set-var", kTask3Request, "--fail", "SetVariable", "--dump-var", Path("var.bin"),
                      "--", "ZelConfig", "-t", "2", "-n"});
  EXPECT_EQ(0, Write.Status);
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-t-n-20201210-153045.Log\n" + kBanner + kSize +
                 ReadForTask("0x00000020") + kInitiateTask2 +
                 "      ERROR: EFI Variable write error, EFI Status 0x00000007\n"
                 "INFO: Write ZEL Data to EFI Variable } ERROR\n"
                 "INFO: Initiate ZEL Task } ERROR\n"
                 "\n"
                 "INFO: Log File -> ZelConfig-t-n-20201210-153045.Log\n"),
            Write.Out);
  EXPECT_EQ(Hex(kTask3Request), ReadBytes("var.bin"));

  // A reset that returns leaves the command in its dead loop.
  Result Halt = Zel({"--set-var", kTask3Request, "--fail", "ResetSystem", "--", "ZelConfig", "-t", "2"});
  EXPECT_EQ(zelshell::kExitHalted, Halt.Status);
  EXPECT_EQ("zel-shell: system halted in a dead loop\n", Halt.Err);
  // The log is closed before the reset is attempted, so its "Log File" line comes ahead of the
  // reset failure. The text ends without a line end because the command stops in its loop right
  // after the last message.
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-t-20201210-153045.Log\n" + kBanner + kSize +
                 ReadForTask("0x00000020") + kInitiateTask2 +
                 "INFO: Write ZEL Data to EFI Variable } Success\n"
                 "INFO: Initiate ZEL Task } Success\n"
                 "INFO: System Reset Required to complete the ZEL Task\n"
                 "ACTION: Issue system reset....\n"
                 "\n"
                 "INFO: Log File -> ZelConfig-t-20201210-153045.Log\n"
                 "\n"
                 "ERROR: System reset failure\n"
                 "ACTION: To complete the ZEL Task, System MUST be Reset...."),
            Halt.Out);
}

TEST_F(ZelShellCli, KeysAnswerThePromptsInTurn) {
  // The key is taken after the countdown's first step: the transcript shows one backspace and a 9,
  // then the stop warnings. No reading of the variable appears, since this prompt comes before it.
  Result Stop = Zel({"--set-var", kTask3Request, "--keys", "S", "--", "ZelConfig", "-s", "-v"});
  EXPECT_EQ(0, Stop.Status);
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-s-v-20201210-153045.Log\n" + kBanner + kSize + kPrompt +
                 "\b9\n"
                 "WARNING: Program execution stopped by user\n"
                 "WARNING: ZEL Information not analyzed\n"
                 "WARNING: ZEL Configuration not completed\n"
                 "\n"
                 "INFO: Log File -> ZelConfig-s-v-20201210-153045.Log\n"),
            Stop.Out);

  // '.': no key at the first prompt, whose countdown runs out; 's' at the
  // reset prompt keeps the machine running.
  Result Turns = Zel({"--set-var", kTask3Request, "--keys", ".s", "--", "ZelConfig", "-t", "2", "-v"});
  // Each character of --keys answers one prompt. The '.' lets the first countdown run through all
  // ten steps, 9 down to 0, and the task goes on to write its request. The 's' then stops the
  // second prompt after one step, so no reset takes place and stderr stays empty. Lower case works
  // like the upper case used above. Virtual time keeps the countdown from really being waited for.
  EXPECT_EQ(0, Turns.Status);
  EXPECT_EQ("", Turns.Err);
  EXPECT_EQ(Crlf("INFO: Log Filename -> ZelConfig-t-v-20201210-153045.Log\n" + kBanner + kSize +
                 ReadForTask("0x00000020") + kPrompt + "\b9\b8\b7\b6\b5\b4\b3\b2\b1\b0\n" + kInitiateTask2 +
                 "INFO: Write ZEL Data to EFI Variable } Success\n"
                 "INFO: Initiate ZEL Task } Success\n"
                 "INFO: System Reset Required to complete the ZEL Task\n" +
                 kPrompt +
                 "\b9\n"
                 "WARNING: Program execution stopped by user\n"
                 "ACTION: To complete the ZEL Task, System MUST be Reset....\n"
                 "\n"
                 "INFO: Log File -> ZelConfig-t-v-20201210-153045.Log\n"),
            Turns.Out);
}

TEST_F(ZelShellCli, ScriptRunsBuiltinsAndBootsAgainAfterAReset) {
  // The script mixes in the forms a reader of lines has to cope with: a comment, a blank line, a
  // line ending in CR LF, an indented command and a quoted argument. The comment and the blank
  // line leave no trace in the transcript, the CR is dropped, the indentation is echoed as
  // written, and the quotes keep the two spaces inside them while not being printed themselves.
  std::ofstream(Path("run.zsh"))
      << "# task 0x03, performed by the simulated firmware at the reset\n"
         "\n"
         "setvar OobVbhTpmData -guid " +
             kGuid +
             " -nv -bs -rt "
             "=244F58502000200002A103FF0000000000000000000000000000000000000000\r\n"
             "dmpstore OobVbhTpmData -guid " +
             kGuid +
             "\n"
             "reset\n"
             "  dmpstore OobVbhTpmData -guid " +
             kGuid +
             "\n"
             "ZelShell\n"
             "echo \"two  words\" done\n"
             "NoSuchCommand\n";
  Result R = Zel({"--platform", "default", "--script", Path("run.zsh")});
  // The last command's status.
  EXPECT_EQ(3, R.Status);
  EXPECT_EQ("zel-shell: system reset (simulated firmware performed task 0x03, Status 0x00)\n", R.Err);
  // The two dumps show the variable on either side of the reset. Byte 0x0A goes from 03 to 83 and
  // byte 0x0B from FF to 00, matching the "task 0x03, Status 0x00" on stderr, and the first four
  // bytes are reversed. The checksum moves from A1 to 87, and in both blocks the 32 bytes add up
  // to zero modulo 256. The commands after the reset run in the same script, so ZelShell is
  // available again after the second boot.
  EXPECT_EQ(Crlf("Shell> setvar OobVbhTpmData -guid " + kGuid +
                 " -nv -bs -rt =244F58502000200002A103FF0000000000000000000000000000000000000000\n"
                 "Shell> dmpstore OobVbhTpmData -guid " +
                 kGuid + "\nVariable NV+RT+BS '" + kGuid +
                 ":OobVbhTpmData' DataSize = 0x20\n"
                 "  00000000: 24 4F 58 50 20 00 20 00-02 A1 03 FF 00 00 00 00  *$OXP . .........*\n"
                 "  00000010: 00 00 00 00 00 00 00 00-00 00 00 00 00 00 00 00  *................*\n"
                 "Shell> reset\n"
                 "Shell>   dmpstore OobVbhTpmData -guid " +
                 kGuid + "\nVariable NV+RT+BS '" + kGuid +
                 ":OobVbhTpmData' DataSize = 0x20\n"
                 "  00000000: 50 58 4F 24 20 00 20 00-02 87 83 00 00 00 07 F8  *PXO$ . .........*\n"
                 "  00000010: 03 90 00 00 00 00 02 01-04 00 00 00 00 00 00 00  *................*\n"
                 "Shell> ZelShell\n" +
                 kZelShellOutput +
                 "Shell> echo \"two  words\" done\n"
                 "two  words done\n"
                 "Shell> NoSuchCommand\n"
                 "'NoSuchCommand' is not recognized as an internal or external command, operable program, or "
                 "script file.\n"),
            R.Out);
}

TEST_F(ZelShellCli, PromptRunsLinesUntilExit) {
  // With neither a command nor --script, zel-shell reads from the prompt. The blank line is echoed
  // as a bare prompt and does not clear the status, nor does exit, so the 14 from dmpstore is what
  // the run returns. The ZelShell line after exit must not appear in the output.
  Result R = Zel({}, {"dmpstore OobVbhTpmData -guid " + kGuid, "", "exit", "ZelShell"});
  EXPECT_EQ(14, R.Status); // dmpstore's "not found"
  EXPECT_EQ(Crlf("Shell> dmpstore OobVbhTpmData -guid " + kGuid +
                 "\n"
                 "dmpstore: No matching variables found. Guid " +
                 kGuid +
                 ", Name OobVbhTpmData\n"
                 "Shell> \n"
                 "Shell> exit\n"),
            R.Out);
  // The end of the input ends the prompt too.
  Result Eof = Zel({}, {"echo bye"});
  EXPECT_EQ(0, Eof.Status);
  // At the end of the input one more prompt has been printed, and a line end follows it, so the
  // output does not stop in the middle of a line.
  EXPECT_EQ(Crlf("Shell> echo bye\nbye\nShell> \n"), Eof.Out);
}

// `help` in every mode: the built-ins, then the commands the driver installed.
TEST_F(ZelShellCli, HelpListsTheBuiltinsAndTheDriversCommands) {
  const std::string Help =
      Crlf("Built-in commands of zel-shell:\n"
           "  help                         this list\n"
           "  setvar NAME [-guid GUID] [-nv] [-bs] [-rt] [=HEXBYTES]\n"
           "                               store a variable, or show it without =HEXBYTES\n"
           "  dmpstore NAME [-guid GUID]   print a variable's bytes\n"
           "  echo TEXT                    print TEXT\n"
           "  reset                        reset the emulated machine\n"
           "  exit                         end the script or the prompt\n"
           "Commands the ZelShellCommands driver installed ('ZelShell' describes them):\n"
           "  ZelShell\n"
           "  ZelConfig\n");
  // Upper case on purpose: built-in names are matched without regard to case.
  Result One = Zel({"--", "HELP"});
  EXPECT_EQ(0, One.Status);
  EXPECT_EQ(Help, One.Out);
  EXPECT_EQ("", One.Err);
  Result Prompt = Zel({}, {"help"});
  // Help already holds CR LF line ends, so Crlf is applied just to the pieces around it.
  EXPECT_EQ(Crlf("Shell> help\n") + Help + Crlf("Shell> \n"), Prompt.Out);
  // ZelShell's own list stays its own.
  Result Shell = Zel({}, {"ZelShell"});
  EXPECT_EQ(Crlf("Shell> ZelShell\n" + kZelShellOutput + "Shell> \n"), Shell.Out);
  EXPECT_EQ("", Shell.Err);
}

// A person at the prompt (Hints) gets the start hint and, after ZelShell, the
// built-ins, on stderr; the console transcript is the same as without. No
// hint in a script or for the one command line.
TEST_F(ZelShellCli, HintsGoToStderrOnlyForAPersonAtThePrompt) {
  auto Person = [&](const std::vector<std::string> &Args, const std::vector<std::string> &Lines) {
    return Zel(Args, Lines, true);
  };
  Result R = Person({}, {"echo hi", "ZelShell"});
  EXPECT_EQ(0, R.Status);
  // The transcript has no "Shell> " and no echoed input, because both are the line editor's part
  // in this mode. The final line end is the one printed at the end of the input.
  EXPECT_EQ(Crlf("hi\n" + kZelShellOutput + "\n"), R.Out);
  EXPECT_EQ(
      "zel-shell: UEFI Shell on an emulated platform; 'help' lists the commands, 'exit' or Ctrl-D "
      "leaves\n"
      "zel-shell: built-in commands too: help, setvar, dmpstore, echo, reset, exit ('help' explains them)\n",
      R.Err);

  std::ofstream(Path("s.zsh")) << "ZelShell\n";
  // The first element spells out its type because the compiler deduces the list's element type
  // from it; a bare braced list, like the second element, gives it nothing to deduce from.
  for (const auto &Args : {std::vector<std::string>{"--script", Path("s.zsh")}, {"--", "ZelShell"}}) {
    SCOPED_TRACE(Args.front());
    // Person still switches hints on here, so the empty stderr shows that the mode of the run
    // suppresses them, not the setting.
    Result Quiet = Person(Args, {});
    EXPECT_EQ(0, Quiet.Status);
    EXPECT_EQ("", Quiet.Err);
  }
}

// Without --platform nothing creates OobVbhTpmData: a ZelConfig run that
// reads it and finds none says how to get one, once, on stderr.
TEST_F(ZelShellCli, AbsentVariableWithoutPlatformGetsAHint) {
  const std::string Hint =
      "zel-shell: hint: there is no OobVbhTpmData; the simulated platform firmware creates it "
      "at power-on: add --platform default (and --efivars DIR or --nvram FILE to keep it)\n";
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Lines;
    std::string Err;
  };
  // The second case checks that the hint does not depend on how the command is spelled: lower-case
  // zelconfig with an upper-case -T finds no variable just the same. The third case runs two
  // commands in one session and still expects one copy of the text.
  const Case Cases[] = {
      {{"--", "ZelConfig", "-s"}, {}, Hint},
      {{"--", "zelconfig", "-T", "2"}, {}, Hint},
      // Once, however many runs find none.
      {{}, {"ZelConfig -s", "ZelConfig -s"}, Hint},
      // No read, or a variable there, or a firmware that makes one: no hint.
      {{"--", "ZelConfig", "-h"}, {}, ""},
      {{"--set-var", kTask3Request, "--", "ZelConfig", "-s"}, {}, ""},
      {{"--platform", "default", "--", "ZelConfig", "-s"}, {}, ""},
      // Deleted on purpose.
      {{"--delete-var", "--", "ZelConfig", "-s"}, {}, ""},
  };
  for (const auto &C : Cases) {
    // The prompt case has no Args, and back() on an empty vector is undefined, so that case is
    // labelled by its first input line instead.
    SCOPED_TRACE(C.Args.empty() ? C.Lines.front() : C.Args.back());
    Result R = Zel(C.Args, C.Lines);
    EXPECT_EQ(C.Err, R.Err);
  }
}

TEST_F(ZelShellCli, DebugFileHoldsTheTraceLinesAndDumpVarNoStaleFile) {
  // The file is filled beforehand so that the test can tell a dump that clears away old content
  // from one that merely writes nothing. With no variable to dump, no file may remain, or its
  // bytes could be mistaken for the variable's.
  std::ofstream(Path("var.bin")) << "stale";
  Result R =
      Zel({"--debug", Path("debug.txt"), "--delete-var", "--dump-var", Path("var.bin"), "--", "ZelShell"});
  EXPECT_EQ(0, R.Status);
  EXPECT_FALSE(std::filesystem::exists(Path("var.bin")));
  std::ifstream In(Path("debug.txt"));
  std::string Trace((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  // The order is the point: both commands are installed before the handler runs, and the handler
  // validates its set-up before executing. The text is compared without Crlf, as the debug file
  // has plain LF line ends.
  EXPECT_EQ("[ZelShellCommands] ZelShellCommandsEntry() {\n"
            "[ZelShellCommands] ZelShellCommandsEntry() -> Init ZEL Shell Commands Table\n"
            "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ZelShell -> Success\n"
            "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ZelConfig -> Success\n"
            "[ZelShellCommands] ZelShellCommandsEntry() } Success\n"
            "[ZelShellCommands] ZelShellCommandsHandler() {\n"
            "[ZelShellCommands] ZelShellValidateInit() {\n"
            "[ZelShellCommands] ZelShellValidateInit() { Success\n"
            "[ZelShellCommands] ZelShellCommandsHandler() -> Execute Command\n"
            "[ZelShellCommands] ZelShellCommandsHandler() } Success\n",
            Trace);
}

TEST_F(ZelShellCli, OptionMistakesAreReportedAsZelShellErrors) {
  // Zel puts these words at the very end, so the lone --nvram really has nothing after it. The
  // last case names a script the test does not create and still expects the complaint about the
  // conflict, so that check has to come before the script is opened.
  const std::pair<std::vector<std::string>, std::string> Cases[] = {
      {{"--frobnicate"}, "zel-shell: unknown option '--frobnicate' (see --help)\n"},
      {{"--nvram"}, "zel-shell: option --nvram needs a value\n"},
      {{"--set-var", "24 4F 5"}, "zel-shell: --set-var needs hexadecimal bytes, got '24 4F 5'\n"},
      {{"--set-var", "00", "--delete-var"}, "zel-shell: --set-var and --delete-var exclude each other\n"},
      {{"--fail", "Teleport"}, "zel-shell: --fail Teleport: unknown service 'Teleport'\n"},
      {{"--fail", "SetVariable#0"}, "zel-shell: --fail SetVariable#0: bad call index in 'SetVariable#0'\n"},
      {{"--time", "yesterday"}, "zel-shell: --time needs YYYY-MM-DDTHH:MM:SS, got 'yesterday'\n"},
      {{"--map", "fs1"}, "zel-shell: --map needs DRIVE=DIR, got 'fs1'\n"},
      {{"--map", "fs1=/no/such/dir"}, "zel-shell: --map fs1=/no/such/dir: no such directory\n"},
      {{"--platform", "/no/such.profile"}, "zel-shell: cannot read profile '/no/such.profile'\n"},
      {{"--script", "/no/such.zsh"}, "zel-shell: cannot read script '/no/such.zsh'\n"},
      {{"--script", "x.zsh", "ZelShell"}, "zel-shell: give either a command line or --script, not both\n"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.second);
    Result R = Zel(C.first);
    EXPECT_EQ(zelshell::kExitHostError, R.Status);
    EXPECT_EQ(C.second, R.Err);
    // Nothing on the console means that each mistake stopped the run before any command could
    // print.
    EXPECT_EQ("", R.Out);
  }
  // A store that is no variable store is not overwritten.
  const std::string BadStore = "OobVbhTpmData zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz 7 00\n";
  std::ofstream(Path("bad.nv")) << BadStore;
  Result Store = Zel({"--nvram", Path("bad.nv"), "--", "ZelShell"});
  EXPECT_EQ(zelshell::kExitHostError, Store.Status);
  EXPECT_EQ("zel-shell: " + Path("bad.nv") + ":1: malformed GUID\n", Store.Err);
  std::ifstream Kept(Path("bad.nv"));
  EXPECT_EQ(BadStore, std::string((std::istreambuf_iterator<char>(Kept)), std::istreambuf_iterator<char>()));

  // --help and --version answer on stdout and exit 0; the help names the
  // paths a package installs, not the source tree's.
  const struct {
    const char *Option;
    std::string Out;
  } kOwn[] = {
      {"--help", zelshell::kZelShellHelp},
      {"--version", std::string("zel-shell ") + ZEL_VERSION + "\n"},
  };
  for (const auto &Case : kOwn) {
    Result Own = Zel({Case.Option});
    EXPECT_EQ(0, Own.Status) << Case.Option;
    // These texts belong to the host program, not to the emulated console, so they are compared
    // with plain LF line ends.
    EXPECT_EQ(Case.Out, Own.Out) << Case.Option;
    EXPECT_EQ("", Own.Err) << Case.Option;
  }
  for (const char *Source : {"host/", "schemas/"}) {
    EXPECT_EQ(std::string::npos, std::string(zelshell::kZelShellHelp).find(Source)) << Source;
  }
  // The hints a person at the prompt sees fit a 100-column terminal
  // without wrapping.
  for (const char *Hint : {zelshell::kZelShellStartHint, zelshell::kZelShellBuiltinsHint}) {
    // The subtraction takes off the closing line end: a hint of 100 characters including it counts
    // as 99 and just passes. An empty hint would fail too, because the unsigned subtraction wraps
    // to a huge number.
    EXPECT_LE(std::string(Hint).size() - 1, 99u) << Hint;
  }
}

// The executable itself: its exit status, stdout and stderr, and fs0: on
// the current directory when there is no --map.
TEST_F(ZelShellCli, ExecutableReportsOnItsOwnStreams) {
  ASSERT_TRUE(std::filesystem::exists(ZEL_SHELL_EXE)) << ZEL_SHELL_EXE;
  auto Run = [&](const std::string &Arguments) {
    // The cd matters twice: without --map the current directory becomes fs0:, and the two
    // redirections, which apply to the program after &&, put out.txt and err.txt there as well.
    // Arguments goes to the shell as it stands, so a caller has to quote a value containing
    // spaces.
    std::string Command = "cd '" + Dir + "' && " + zeltest::ExeWords(ZEL_SHELL_EXE) +
                          " --virtual-time --time 2020-12-10T15:30:45 " + Arguments + " >out.txt 2>err.txt";
    int Raw = std::system(Command.c_str());
    Result R;
    // system returns a wait status, not an exit status, so it has to be unpacked first. The -1 for
    // an abnormal end equals none of the statuses the tests expect.
    R.Status = WIFEXITED(Raw) ? WEXITSTATUS(Raw) : -1;
    std::ifstream Out(Path("out.txt"), std::ios::binary);
    R.Out.assign(std::istreambuf_iterator<char>(Out), std::istreambuf_iterator<char>());
    std::ifstream Err(Path("err.txt"), std::ios::binary);
    R.Err.assign(std::istreambuf_iterator<char>(Err), std::istreambuf_iterator<char>());
    return R;
  };
  Result Shell = Run("ZelShell </dev/null");
  EXPECT_EQ(0, Shell.Status);
  EXPECT_EQ(Crlf(kZelShellOutput), Shell.Out);
  EXPECT_EQ("", Shell.Err);

  // The single quotes keep the request's bytes, which are separated by spaces, together as the one
  // value of --set-var.
  Result Reset = Run("--set-var '" + kTask3Request + "' -- ZelConfig -t 2");
  EXPECT_EQ(0, Reset.Status);
  EXPECT_EQ("zel-shell: system reset\n", Reset.Err);
  // The command line has no --map, so finding the log in Dir is what shows that fs0: stands for
  // the current directory.
  EXPECT_TRUE(std::filesystem::exists(Path("ZelConfig-t-20201210-153045.Log")));

  EXPECT_EQ(3, Run("-- NoSuchCommand").Status);
  EXPECT_EQ(zelshell::kExitHostError, Run("--frobnicate").Status);
}

} // namespace

// Whole ZelConfig runs: parser messages, the size report and the run's
// buffer, the read and initiate steps, the verbose prompts with their
// countdown, the reset decision and the clean-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "Transcripts.h"
#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace {

using zeltest::Crlf;

using zeltest::kBanner;

using zeltest::kUsage;

// Closes the console text of a run that made no log file, in the place where LogClosed stands for
// a run that did.
const std::string kNoLog = "\nINFO: Log File -> Not generated\n";

using zeltest::kInitiateDiscovery;
using zeltest::kInitiateTask3;
using zeltest::kResetRequired;
using zeltest::kSize;
using zeltest::ReadForTask;

using zeltest::kCountdown;
using zeltest::kPrompt;

// The first text of a run with a log file, and its last.
std::string LogName(const std::string &Switches) {
  // The switches are joined without their values, so "-t 1 -v -n" becomes "-t-v-n". The stamp is
  // fixed text, so these tests need the harness clock to stand at 15:30:45 on 2020-12-10.
  return "ZelConfig" + Switches + "-20201210-153045.Log";
}
// Only the console shows this line. The log file begins with the echo of the command line instead,
// which is why the tests build the two expectations from one shared body.
std::string LogOpened(const std::string &Switches) {
  return "INFO: Log Filename -> " + LogName(Switches) + "\n";
}
// Unlike the opening line, this one is expected on the console and as the last text of the log
// file.
std::string LogClosed(const std::string &Switches) {
  return "\nINFO: Log File -> " + LogName(Switches) + "\n";
}

// The read step with the variable absent.
std::string ReadAbsent(bool Analyze) {
  // The same name opens and closes the block, so it is chosen once: a -s run reads and analyzes, a
  // -t run only reads.
  std::string Name =
      Analyze ? "INFO: Read ZEL NV Storage and Analyze ZEL Task Status" : "INFO: Read ZEL NV Storage";
  // The status 0x0000000E is EFI_NOT_FOUND (14) without its high error bit. The 0x1000 bytes
  // offered to the read are half of the 8192-byte run buffer.
  return Name + " {\n" +
         "INFO: Read ZEL Data from EFI Variable {\n"
         "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
         "      ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
         "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n"
         "      WARNING: ZEL In-Band support may not be available\n" +
         Name + " } ERROR\n";
}

// Expected wherever a request was written but the reset is held back: by -n, or by a stop at the
// second prompt. After a reset that returns, the same sentence appears without the line end.
const std::string kMustReset = "ACTION: To complete the ZEL Task, System MUST be Reset....\n";
const std::string kStoppedByUser = "WARNING: Program execution stopped by user\n";

// Middle names the step that was skipped, so the prompt before the read and the one before the
// task share the lines around it.
std::string StopReport(const std::string &Middle) {
  return kStoppedByUser + Middle + "WARNING: ZEL Configuration not completed\n";
}

// Four bytes that are no ZEL block. A -t run reads them without analyzing them, and their size
// differs from every request written here (32 or 68 bytes), so an overwrite shows in the size
// alone.
const std::vector<uint8_t> kStored = {0xAA, 0xBB, 0xCC, 0xDD};

// The call counts cover everything since the last ResetCallCounts, so the caller resets them right
// before its run.
void ExpectNoRunResources(const zeltest::Harness &H) {
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::AllocatePool));
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::GetVariable));
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::CreateFile));
  EXPECT_TRUE(H.Files().empty());
}

// The run's buffer (twice 4096 bytes) was wiped before it was freed.
void ExpectRunBufferWiped(const zeltest::Harness &H) {
  // Without this flag the loop would pass when no block of the expected size was freed at all.
  bool Found = false;
  for (const host::FreedBlock &Block : H.Plat.FreedBlocks()) {
    if (Block.Size == 8192) {
      Found = true;
      EXPECT_TRUE(Block.WasZero);
    }
  }
  EXPECT_TRUE(Found);
  EXPECT_EQ(0u, H.Plat.LiveBlockCount());
}

// A command line with any parser message ends after the usage text: no buffer, no variable access,
// no log file and no pause. Several messages can come from one line, as "-x -t 1Z" shows, while
// repeats of both -s and -v give a single message.
TEST(ConfigRun, ParserMessagesGiveUsageOnlyAndNoLog) {
  struct {
    const char *Arguments;
    const char *Messages;
  } const Cases[] = {
      {"", "ERROR: No parameter specified\n"},
      {"-x -t 1Z", "ERROR: Invalid parameter specified\n"
                   "ERROR: Parameter -t specified but number invalid\n"},
      {"-t -s", "ERROR: Multiple parameters specified\n"
                "ERROR: Parameter -t specified but no number\n"},
      {"-h -s", "WARNING: Parameter -h specified, other parameters ignored\n"},
      {"-z dir", "WARNING: Parameter -z specified, but no other parameter specified\n"},
      {"-s -s -s -v -v", "ERROR: Same parameter specified more than once\n"},
  };
  for (const auto &C : Cases) {
    zeltest::Harness H;
    H.Plat.ResetCallCounts();
    auto Outcome = H.Run(std::string("ZelConfig ") + C.Arguments);
    // The status stays 0 even for a faulty command line; the messages are the only sign of it.
    EXPECT_EQ(0u, Outcome.Status) << C.Arguments;
    EXPECT_FALSE(Outcome.Reset);
    EXPECT_EQ(Crlf(kBanner + C.Messages + "\n" + kUsage + kNoLog), H.Console()) << C.Arguments;
    ExpectNoRunResources(H);
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::Stall)) << C.Arguments;
  }
}

TEST(ConfigRun, MissingSystemTableIsReportedAndTouchesNothing) {
  zeltest::Harness H;
  // The pointer is global and outlives this test, so it is saved here and put back right after the
  // call, before the checks and the harness's destruction.
  EFI_SYSTEM_TABLE *Saved = mSystemTable;
  mSystemTable = nullptr;
  // Marker values: a normal run sets these fields afresh, so finding them unchanged afterwards
  // shows that the early exit came before the parameters were initialized.
  mZelConfigParams.Task = 0x42;
  mZelConfigParams.Flags = 0x1234;
  CHAR16 Name[] = u"ZelConfig";
  CHAR16 Status[] = u"-s";
  CHAR16 *Argv[] = {Name, Status, nullptr};
  // Called directly and not through the shell, with the argument vector ended by a null pointer as
  // the shell would hand it over.
  EXPECT_EQ(EFI_DEVICE_ERROR, ZelConfigMain(2, Argv));
  mSystemTable = Saved;
  EXPECT_EQ(Crlf("WARNING: EFI_SYSTEM_TABLE not available -> ptr NULL => BUG\n"), H.Console());
  EXPECT_EQ(0x42, mZelConfigParams.Task);
  EXPECT_EQ(0x1234u, mZelConfigParams.Flags);
}

TEST(ConfigRun, StatusWithoutVerboseReadsAtOnceAndLogsEverything) {
  zeltest::Harness H;
  auto Outcome = H.Run("ZelConfig -s");
  EXPECT_EQ(0u, Outcome.Status);
  EXPECT_FALSE(Outcome.Reset);
  // This part is the same on the console and in the log. Around it, the console adds the log's
  // name in front and the log adds the echo of the command line.
  std::string Body = kBanner + kSize + ReadAbsent(true);
  EXPECT_EQ(Crlf(LogOpened("-s") + Body + LogClosed("-s")), H.Console());
  EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -s \n\n" + Body + LogClosed("-s")), H.ReadFile(LogName("-s")));
  // Without -v there is no prompt, hence no countdown that would stall.
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::Stall));
  ExpectRunBufferWiped(H);
}

// One way of answering a prompt. The table is shared by the prompt before the read and the prompt
// before the task, so both are held to the same rules.
struct PromptCase {
  const char *Keys;
  bool KeyInput;
  bool Stops;
  // Total over the run, in microseconds. A waiting key is taken after the first digit, 2000000; a
  // countdown that expires costs ten times as much, 20000000; without key input nothing is
  // stalled.
  uint64_t Stalled;
};

std::string PromptOnConsole(const PromptCase &C) {
  // With no key input there is nobody to wait for: the prompt is printed, but no countdown
  // follows.
  if (!C.KeyInput) {
    return kPrompt + "\n";
  }
  // A first character other than the terminator means a key is waiting, so only the digit 9 is
  // drawn before the key is seen. An empty script lets the whole countdown run out.
  return kPrompt + (C.Keys[0] != 0 ? std::string("\b9") : kCountdown) + "\n";
}

// S and s stop; any other key, an expired countdown and a missing key input
// go on. The prompt and the countdown never reach the log.
const PromptCase kPromptCases[] = {
    {"S", true, true, 2000000},  {"s", true, true, 2000000}, {"x", true, false, 2000000},
    {"", true, false, 20000000}, {"", false, false, 0},
};

// The prompt comes after the size report and the allocation of the run's buffer, but before the
// variable is touched. A stop therefore makes no GetVariable call, yet still has a buffer to wipe
// and free.
TEST(ConfigRun, VerboseStatusPromptBeforeTheRead) {
  for (const PromptCase &C : kPromptCases) {
    zeltest::Harness H;
    H.Plat.SetKeyInputPresent(C.KeyInput);
    H.Plat.SetKeyScript(C.Keys);
    auto Outcome = H.Run("ZelConfig -s -v");
    EXPECT_EQ(0u, Outcome.Status);
    std::string After = C.Stops ? StopReport("WARNING: ZEL Information not analyzed\n") : ReadAbsent(true);
    std::string Label = std::string("keys '") + C.Keys + "' input " + (C.KeyInput ? "present" : "absent");
    EXPECT_EQ(Crlf(LogOpened("-s-v") + kBanner + kSize + PromptOnConsole(C) + After + LogClosed("-s-v")),
              H.Console())
        << Label;
    EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -s -v \n\n" + kBanner + kSize + After + LogClosed("-s-v")),
              H.ReadFile(LogName("-s-v")))
        << Label;
    EXPECT_EQ(C.Stops ? 0u : 1u, H.Plat.CallCount(host::Service::GetVariable)) << Label;
    EXPECT_EQ(C.Stalled, H.Plat.StalledMicroseconds()) << Label;
    ExpectRunBufferWiped(H);
  }
}

// For a task the prompt stands between the read and the write. A stop leaves the stored bytes
// alone; going on writes the request, and -n then keeps the run from resetting.
TEST(ConfigRun, VerboseTaskPromptBeforeInitiating) {
  for (const PromptCase &C : kPromptCases) {
    zeltest::Harness H;
    H.SetVar(kStored);
    H.Plat.SetKeyInputPresent(C.KeyInput);
    H.Plat.SetKeyScript(C.Keys);
    auto Outcome = H.Run("ZelConfig -t 1 -v -n");
    EXPECT_EQ(0u, Outcome.Status);
    EXPECT_FALSE(Outcome.Reset);
    std::string After = C.Stops ? StopReport("WARNING: ZEL Task not performed\n")
                                : kInitiateDiscovery + kResetRequired +
                                      "WARNING: System Reset Not Requested by user\n" + kMustReset;
    std::string Label = std::string("keys '") + C.Keys + "' input " + (C.KeyInput ? "present" : "absent");
    EXPECT_EQ(Crlf(LogOpened("-t-v-n") + kBanner + kSize + ReadForTask("0x00000004") + PromptOnConsole(C) +
                   After + LogClosed("-t-v-n")),
              H.Console())
        << Label;
    EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -t 1 -v -n \n\n" + kBanner + kSize + ReadForTask("0x00000004") +
                   After + LogClosed("-t-v-n")),
              H.ReadFile(LogName("-t-v-n")))
        << Label;
    ASSERT_TRUE(H.Var().has_value());
    // 4 is the size of kStored, left as it was; 68 is the size of the request for task 1.
    EXPECT_EQ(C.Stops ? 4u : 68u, H.Var()->size()) << Label;
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::ResetSystem)) << Label;
    ExpectRunBufferWiped(H);
  }
}

TEST(ConfigRun, TaskResetsWithoutQuestionAfterClosingTheLog) {
  zeltest::Harness H;
  H.SetVar(kStored);
  auto Outcome = H.Run("ZelConfig -t 3");
  EXPECT_TRUE(Outcome.Reset);
  EXPECT_FALSE(Outcome.Halted);
  // The reset announcement belongs to the body and the closing line follows it, so the log must be
  // finished before the reset is issued.
  std::string Body = kBanner + kSize + ReadForTask("0x00000004") + kInitiateTask3 + kResetRequired +
                     "ACTION: Issue system reset....\n";
  EXPECT_EQ(Crlf(LogOpened("-t") + Body + LogClosed("-t")), H.Console());
  EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -t 3 \n\n" + Body + LogClosed("-t")), H.ReadFile(LogName("-t")));
  // The tenth byte, A1, is the checksum: the bytes 24 4F 58 50, 20, 20, 02, A1, 03 and FF add up
  // to 0x300, whose low byte is 0.
  EXPECT_EQ(
      zeltest::Hex("24 4F 58 50 20 00 20 00 02 A1 03 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                   "00 00 00 00"),
      H.Var());
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::Stall));
  ExpectRunBufferWiped(H);
}

// The first key answers the prompt before the task, the second the prompt before the reset.
// Stopping at the second withholds only the reset, since the request has been written by then.
TEST(ConfigRun, VerboseTaskAsksAgainBeforeTheReset) {
  struct {
    const char *Keys;
    bool Resets;
  } const Cases[] = {{"xs", false}, {"xS", false}, {"xy", true}, {"x", true}};
  for (const auto &C : Cases) {
    zeltest::Harness H;
    H.SetVar(kStored);
    H.Plat.SetKeyScript(C.Keys);
    auto Outcome = H.Run("ZelConfig -t 1 -v");
    EXPECT_EQ(C.Resets, Outcome.Reset) << C.Keys;
    // For the script "x", index 1 is the terminator: no key is left for the second prompt, its
    // countdown expires, and the run goes on to the reset.
    std::string SecondCountdown = C.Keys[1] != 0 ? std::string("\b9") : kCountdown;
    std::string Decision =
        C.Resets ? std::string("ACTION: Issue system reset....\n") : kStoppedByUser + kMustReset;
    std::string Head = kBanner + kSize + ReadForTask("0x00000004");
    std::string Tail = kInitiateDiscovery + kResetRequired;
    EXPECT_EQ(Crlf(LogOpened("-t-v") + Head + kPrompt + "\b9\n" + Tail + kPrompt + SecondCountdown + "\n" +
                   Decision + LogClosed("-t-v")),
              H.Console())
        << C.Keys;
    EXPECT_EQ(Crlf("\nCommand Line> ZelConfig -t 1 -v \n\n" + Head + Tail + Decision + LogClosed("-t-v")),
              H.ReadFile(LogName("-t-v")))
        << C.Keys;
    ASSERT_TRUE(H.Var().has_value());
    EXPECT_EQ(68u, H.Var()->size()) << C.Keys;
  }
}

TEST(ConfigRun, TaskIsNotInitiatedWhenTheVariableCannotBeRead) {
  zeltest::Harness H;
  auto Outcome = H.Run("ZelConfig -t 1");
  EXPECT_FALSE(Outcome.Reset);
  EXPECT_EQ(Crlf(LogOpened("-t") + kBanner + kSize + ReadAbsent(false) + LogClosed("-t")), H.Console());
  EXPECT_EQ(0u, H.Plat.CallCount(host::Service::SetVariable));
  EXPECT_FALSE(H.Var().has_value());
  ExpectRunBufferWiped(H);
}

// The first allocation is the log buffer, the second the run's buffer, so "#2" leaves the log
// working and its text can record the failure. "=NULL" is the case of a success status with a null
// address, which has its own message.
TEST(ConfigRun, AllocationFailureSkipsTheFlows) {
  struct {
    const char *Fault;
    const char *Message;
  } const Cases[] = {
      {"AllocatePool#2=EFI_OUT_OF_RESOURCES", "ERROR: Memory allocation error\n"},
      {"AllocatePool#2=NULL", "ERROR: Memory allocation success but allocated Memory Address NULL ==> BUG\n"},
  };
  for (const auto &C : Cases) {
    zeltest::Harness H;
    H.SetVar(kStored);
    std::string Error;
    auto F = host::ParseFault(C.Fault, &Error);
    ASSERT_TRUE(F.has_value()) << Error;
    H.Plat.AddFault(*F);
    auto Outcome = H.Run("ZelConfig -t 3");
    EXPECT_FALSE(Outcome.Reset) << C.Fault;
    EXPECT_EQ(Crlf(LogOpened("-t") + kBanner + kSize + C.Message + LogClosed("-t")), H.Console()) << C.Fault;
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::GetVariable)) << C.Fault;
    EXPECT_EQ(kStored, H.Var()) << C.Fault;
    // Only the log buffer was freed.
    EXPECT_EQ(1u, H.Plat.CallCount(host::Service::FreePool)) << C.Fault;
    EXPECT_EQ(0u, H.Plat.LiveBlockCount()) << C.Fault;
  }
}

// The log buffer is freed first, so "#2" hits the run's buffer. By then the log is closed, and the
// warning appears on the console after the closing line.
TEST(ConfigRun, FailedFreeIsReportedAndTheResetStillHappens) {
  zeltest::Harness H;
  H.SetVar(kStored);
  std::string Error;
  auto F = host::ParseFault("FreePool#2=EFI_INVALID_PARAMETER", &Error);
  ASSERT_TRUE(F.has_value()) << Error;
  H.Plat.AddFault(*F);
  auto Outcome = H.Run("ZelConfig -t 3");
  EXPECT_TRUE(Outcome.Reset);
  EXPECT_EQ(Crlf(LogOpened("-t") + kBanner + kSize + ReadForTask("0x00000004") + kInitiateTask3 +
                 kResetRequired + "ACTION: Issue system reset....\n" + LogClosed("-t") +
                 "WARNING: Memory deallocation Error\n"),
            H.Console());
}

// ResetSystem normally does not return. If it does, the log is already closed, so the error goes
// to the console alone, and the run halts without printing a final line end.
TEST(ConfigRun, ResetThatReturnsHalts) {
  zeltest::Harness H;
  H.SetVar(kStored);
  std::string Error;
  auto F = host::ParseFault("ResetSystem#1=EFI_DEVICE_ERROR", &Error);
  ASSERT_TRUE(F.has_value()) << Error;
  H.Plat.AddFault(*F);
  auto Outcome = H.Run("ZelConfig -t 3");
  EXPECT_TRUE(Outcome.Halted);
  EXPECT_EQ(Crlf(LogOpened("-t") + kBanner + kSize + ReadForTask("0x00000004") + kInitiateTask3 +
                 kResetRequired + "ACTION: Issue system reset....\n" + LogClosed("-t") +
                 "\nERROR: System reset failure\n" +
                 "ACTION: To complete the ZEL Task, System MUST be Reset...."),
            H.Console());
  EXPECT_EQ(1u, H.Plat.CallCount(host::Service::ResetSystem));
  ExpectRunBufferWiped(H);
}

TEST(ConfigRun, EveryRunStartsFromTheSameState) {
  zeltest::Harness H;
  // Fills the task, info, data and path parameters so that anything left over would show in the
  // next run. The doubled backslash makes the path fs0:\nowhere, with no line break in it.
  H.Run("ZelConfig -t 19 -p 1 -e 2 -z fs0:\\nowhere");
  auto Outcome = H.Run("ZelConfig -z");
  EXPECT_EQ(0u, Outcome.Status);
  EXPECT_EQ(Crlf(kBanner + "ERROR: Parameter -z specified but no pathname specified\n" +
                 "WARNING: Parameter -z specified, but no other parameter specified\n\n" + kUsage + kNoLog),
            H.Console());
  // The second run gave no -t, -p or -e, so these are the starting values, 0x00FF for both Task
  // and Info, and not the 19, 1 and 2 of the first run.
  EXPECT_EQ(0x00FF, mZelConfigParams.Task);
  EXPECT_EQ(0x00FF, mZelConfigParams.Info);
  EXPECT_EQ(0, mZelConfigParams.Data);
  EXPECT_EQ(nullptr, mZelConfigParams.Buffer);
}

} // namespace

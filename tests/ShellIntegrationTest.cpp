// Driver load and unload, the two dynamic commands, the environment check of
// every invocation and the ZelShell command, seen from the shell's side and on
// the debug channel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "Transcripts.h"
#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace {

using zeltest::Crlf;
using zeltest::Harness;

// The whole debug text of a clean load, ZelShell's row before ZelConfig's. It is compared as one
// string, so an extra, missing or reordered debug line in the entry fails the test. The first test
// uses it for the first load and for the reload, so the text must not depend on what ran before.
const std::string kLoadTrace = "[ZelShellCommands] ZelShellCommandsEntry() {\n"
                               "[ZelShellCommands] ZelShellCommandsEntry() -> Init ZEL Shell Commands Table\n"
                               "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: "
                               "ZelShell -> Success\n"
                               "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: "
                               "ZelConfig -> Success\n"
                               "[ZelShellCommands] ZelShellCommandsEntry() } Success\n";

// The debug text of a clean unload. Rows go in the same order as at load. The match is byte for
// byte, so the spelling in each line has to stay equal to the driver's own, including EXit in the
// row lines and Exit in the opening and closing ones.
const std::string kUnloadTrace = "[ZelShellCommands] ZelShellCommandsExit() {\n"
                                 "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: "
                                 "ZelShell -> Success\n"
                                 "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: "
                                 "ZelConfig -> Success\n"
                                 "[ZelShellCommands] ZelShellCommandsExit() } Success\n";

using zeltest::kZelShellAbout;
using zeltest::kZelShellBanner;
using zeltest::kZelShellList;

// Builds the debug text of one handler call: the handler's opening line, the nested check, then
// the handler's closing line. Checks is pasted in as it stands, so it must be empty or consist of
// whole lines that end in a newline. Valid decides how the check ends and Success how the handler
// ends. With empty Checks and both flags true the result has five lines.
std::string HandlerTrace(const std::string &Handler, const std::string &Checks, bool Valid, bool Success) {
  std::string Out = "[ZelShellCommands] " + Handler + "() {\n[ZelShellCommands] ZelShellValidateInit() {\n" +
                    Checks + "[ZelShellCommands] ZelShellValidateInit() { " +
                    (Valid ? "Success\n" : "ERROR\n");
  // The handler writes this line only after a passed check. Its absence in the text expected for a
  // failed check is what shows on the debug channel that the command body was not entered.
  if (Valid) {
    Out += "[ZelShellCommands] " + Handler + "() -> Execute Command\n";
  }
  return Out + "[ZelShellCommands] " + Handler + "() } " + (Success ? "Success\n" : "ERROR\n");
}

EFI_GUID DynamicCommandGuid() {
  return gEfiShellDynamicCommandProtocolGuid;
}

// Gives an empty string when the handle carries no dynamic command, so a missing registration
// shows up as a name mismatch instead of a null access.
std::string NameOf(host::Platform &Plat, EFI_HANDLE Handle) {
  auto *Command =
      static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Plat.Lookup(Handle, DynamicCommandGuid()));
  return Command == nullptr ? std::string() : host::Utf16ToUtf8(Command->CommandName);
}

// Turns text such as InstallProtocolInterface#2=EFI_OUT_OF_RESOURCES into a fault: the service,
// which call of it fails, and the status that call returns. Bad text fails the test with the
// parser's message. EXPECT is used because ASSERT cannot stand in a function that returns a value,
// so a default fault is returned and the test runs on.
host::Fault FaultOf(const std::string &Text) {
  std::string Error;
  auto F = host::ParseFault(Text, &Error);
  EXPECT_TRUE(F.has_value()) << Error;
  return F.value_or(host::Fault{});
}

// Only the tail of the shell's message. Each use puts the quoted command name in front and passes
// the sum through Crlf before comparing it with the console.
const std::string kNotRecognized =
    " is not recognized as an internal or external command, operable program, or "
    "script file.\n";

} // namespace

// Load, unload and reload run on one bare Platform instead of a Harness, because a Harness hands
// over a driver that is already loaded and the load itself could no longer be observed.
TEST(ShellIntegration, LoadRegistersZelShellOnTheImageHandleFirstThenUnloadRemovesBoth) {
  host::Platform Plat;
  // The image file holds no run state: the entry sets it.
  mZelConfigParams.Task = mZelConfigParams.Info = mZelConfigParams.Data = 0;
  ASSERT_EQ(EFI_SUCCESS, Plat.LoadDriver());
  // These three were zeroed before the load, so 0x00FF can only come from the entry. The globals
  // belong to the whole test process, and without the zeroing a value left by an earlier test
  // could pass here.
  EXPECT_EQ(0x00FF, mZelConfigParams.Task);
  EXPECT_EQ(0x00FF, mZelConfigParams.Info);
  EXPECT_EQ(0x00FF, mZelConfigParams.Data);
  EXPECT_EQ(kLoadTrace, Plat.DebugText());

  // ZelShell lives on the image handle, ZelConfig on a handle of its own.
  EXPECT_EQ("ZelShell", NameOf(Plat, Plat.ImageHandle()));
  std::vector<EFI_HANDLE> Handles = Plat.HandlesWith(DynamicCommandGuid());
  ASSERT_EQ(2u, Handles.size());
  // The order in which HandlesWith lists handles is not relied on: whichever of the two is not the
  // image handle must be ZelConfig's.
  EFI_HANDLE Other = Handles[0] == Plat.ImageHandle() ? Handles[1] : Handles[0];
  EXPECT_NE(Plat.ImageHandle(), Other);
  EXPECT_EQ("ZelConfig", NameOf(Plat, Other));
  // Fixes the order of the table: row 0 is ZelShell, row 1 is ZelConfig. The missing-pointer test
  // below finds ZelConfig through row 1, so reordering the rows would break it too.
  EXPECT_EQ(2u, ZelShellCommandCount);
  EXPECT_EQ(EFI_SUCCESS, ZelShellCommandsTable[0].Status);
  EXPECT_EQ(Plat.ImageHandle(), ZelShellCommandsTable[0].Handle);
  EXPECT_EQ(EFI_SUCCESS, ZelShellCommandsTable[1].Status);
  EXPECT_EQ(Other, ZelShellCommandsTable[1].Handle);
  // The padding is part of the stored text. ZelConfig has 9 letters and 4 blanks, ZelShell 8
  // letters and 5 blanks, so both descriptions begin at column 13 of the list.
  EXPECT_STREQ("ZelConfig    Configure Platform Features: Type 'ZelConfig -h' for details",
               ZelShellCommandsTable[1].Description);

  // Drops the load trace, so that the next comparison sees the unload alone.
  Plat.ClearDebug();
  ASSERT_EQ(EFI_SUCCESS, Plat.UnloadDriver());
  EXPECT_EQ(kUnloadTrace, Plat.DebugText());
  EXPECT_FALSE(Plat.DriverLoaded());
  EXPECT_TRUE(Plat.HandlesWith(DynamicCommandGuid()).empty());
  // The driver's globals live in the test process and outlast the unload, so the pointers have to
  // be null by then and not refer to a table that no longer serves the driver.
  EXPECT_EQ(nullptr, mSystemTable);
  EXPECT_EQ(nullptr, mShellProtocol);

  // Both commands are gone from the shell.
  for (const char *Name : {"ZelShell", "ZelConfig"}) {
    Plat.ClearConsole();
    host::RunOutcome Outcome = Plat.Execute(zeltest::Words(Name));
    EXPECT_EQ(Crlf("'" + std::string(Name) + "'" + kNotRecognized), Plat.ConsoleUtf8());
    EXPECT_EQ(3u, Outcome.Status);
  }

  // The image loads again from scratch.
  Plat.ClearDebug();
  // The second load must give the same text and the same number of handles as the first, which
  // shows that the unload left nothing behind in the table or on the handles.
  EXPECT_EQ(EFI_SUCCESS, Plat.LoadDriver());
  EXPECT_EQ(kLoadTrace, Plat.DebugText());
  EXPECT_EQ(2u, Plat.HandlesWith(DynamicCommandGuid()).size());
}

// A failed install undoes the other one: only the installed row is removed
// again, the entry returns the install's status and the image is gone.
TEST(ShellIntegration, FailedInstallUndoesTheRegistrationAndTheImageDoesNotStay) {
  // One load with one failing install: the fault to inject, the status the load must return and
  // the complete debug text expected.
  struct Case {
    const char *Fault;
    EFI_STATUS Status;
    std::string Trace;
  };
  // The number in the fault picks the row: the entry installs ZelShell with call 1 and ZelConfig
  // with call 2. In the second case ZelShell fails and ZelConfig is still installed afterwards, so
  // an error does not end the install loop. The undo comes after both attempts and names only the
  // row that succeeded.
  const Case Cases[] = {
      {"InstallProtocolInterface#2=EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES,
       "[ZelShellCommands] ZelShellCommandsEntry() {\n"
       "[ZelShellCommands] ZelShellCommandsEntry() -> Init ZEL Shell Commands Table\n"
       "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ZelShell -> Success\n"
       "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ZelConfig -> ERROR\n"
       "[ZelShellCommands] ZelShellCommandsExit() {\n"
       "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: ZelShell -> Success\n"
       "[ZelShellCommands] ZelShellCommandsExit() } Success\n"
       "[ZelShellCommands] ZelShellCommandsEntry() } ERROR\n"},
      {"InstallProtocolInterface#1=EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER,
       "[ZelShellCommands] ZelShellCommandsEntry() {\n"
       "[ZelShellCommands] ZelShellCommandsEntry() -> Init ZEL Shell Commands Table\n"
       "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ZelShell -> ERROR\n"
       "[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ZelConfig -> Success\n"
       "[ZelShellCommands] ZelShellCommandsExit() {\n"
       "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: ZelConfig -> Success\n"
       "[ZelShellCommands] ZelShellCommandsExit() } Success\n"
       "[ZelShellCommands] ZelShellCommandsEntry() } ERROR\n"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Fault);
    // A new Platform for each case starts the call counts at zero, so that #1 and #2 count from
    // this load and the totals below are this load's alone.
    host::Platform Plat;
    const size_t HandlesBefore = Plat.HandleCount();
    Plat.AddFault(FaultOf(C.Fault));
    EXPECT_EQ(C.Status, Plat.LoadDriver());
    EXPECT_EQ(C.Trace, Plat.DebugText());
    // Two installs and one uninstall, whichever row fails. A second uninstall would mean that the
    // exit also tried the row that was never installed.
    EXPECT_EQ(2u, Plat.CallCount(host::Service::InstallProtocolInterface));
    EXPECT_EQ(1u, Plat.CallCount(host::Service::UninstallProtocolInterface));
    EXPECT_FALSE(Plat.DriverLoaded());
    EXPECT_TRUE(Plat.HandlesWith(DynamicCommandGuid()).empty());
    // Neither the image handle nor ZelConfig's own handle may stay after the failed load, hence
    // the comparison with the count taken before it.
    EXPECT_EQ(HandlesBefore, Plat.HandleCount());
    Plat.ClearConsole();
    Plat.Execute(zeltest::Words("ZelShell"));
    EXPECT_EQ(Crlf("'ZelShell'" + kNotRecognized), Plat.ConsoleUtf8());
  }
}

// An uninstall that fails keeps the image loaded with that command still
// registered; the other one is gone. A later unload removes what is left.
TEST(ShellIntegration, FailedUninstallKeepsTheImageLoadedAndALaterUnloadFinishes) {
  Harness H;
  // Sets the counts back so that #1 in the fault stands for the first uninstall of the coming
  // unload, which is ZelShell's.
  H.Plat.ResetCallCounts();
  H.Plat.AddFault(FaultOf("UninstallProtocolInterface#1=EFI_ACCESS_DENIED"));
  // The status of the failing row is returned even though the row after it succeeds. The exit
  // carries on past the error, as ZelConfig's Success line in the trace shows.
  EXPECT_EQ(EFI_ACCESS_DENIED, H.Plat.UnloadDriver());
  EXPECT_EQ("[ZelShellCommands] ZelShellCommandsExit() {\n"
            "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: ZelShell -> ERROR\n"
            "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: ZelConfig -> Success\n"
            "[ZelShellCommands] ZelShellCommandsExit() } ERROR\n",
            H.Plat.DebugText());
  EXPECT_TRUE(H.Plat.DriverLoaded());
  ASSERT_EQ(1u, H.Plat.HandlesWith(DynamicCommandGuid()).size());
  EXPECT_EQ("ZelShell", NameOf(H.Plat, H.Plat.ImageHandle()));

  // ZelShell still runs and lists only what is still registered.
  host::RunOutcome Outcome = H.Run("ZelShell");
  EXPECT_EQ(0u, Outcome.Status);
  EXPECT_EQ(Crlf(kZelShellBanner + "\n" + kZelShellAbout +
                 "ZelShell     Display ZEL Commands available in EFI Shell\n\n"),
            H.Console());
  H.Run("ZelConfig");
  EXPECT_EQ(Crlf("'ZelConfig'" + kNotRecognized), H.Console());

  // The retry has to meet a working service and start with an empty trace. Only ZelShell's row
  // appears in it, since ZelConfig's was removed by the first attempt and the exit passes over
  // rows that are no longer installed.
  H.Plat.ClearFaults();
  H.Plat.ClearDebug();
  EXPECT_EQ(EFI_SUCCESS, H.Plat.UnloadDriver());
  EXPECT_EQ("[ZelShellCommands] ZelShellCommandsExit() {\n"
            "[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: ZelShell -> Success\n"
            "[ZelShellCommands] ZelShellCommandsExit() } Success\n",
            H.Plat.DebugText());
  EXPECT_FALSE(H.Plat.DriverLoaded());
  EXPECT_TRUE(H.Plat.HandlesWith(DynamicCommandGuid()).empty());
}

// Every missing pointer gets its own trace, in a fixed order; the body does
// not run, nothing reaches the console and the shell sees 0xFFFFFFFF.
TEST(ShellIntegration, HandlerWithAMissingPointerFailsTheCheckSilently) {
  // The four messages are complete lines, so they can be joined into the Checks argument of
  // HandlerTrace. Where several pointers are missing they must be joined in the order of the
  // check: This, System, Shell, Params.
  const std::string This =
      "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI Shell Dynamic Command "
      "Protocol NULL => BUG\n";
  const std::string System =
      "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI System Table NULL "
      "=> BUG\n";
  const std::string Shell =
      "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI Shell Protocol NULL "
      "=> BUG\n";
  const std::string Params = "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI Shell Command "
                             "Parameters NULL => BUG\n";
  struct Case {
    // A bit mask whose bits follow the order of the handler's arguments. The check tests Shell
    // before ShellParameters, so 4 | 8 expects the Shell line first and the Params line second.
    unsigned Missing; // 1 This, 2 SystemTable, 4 ShellParameters, 8 Shell
    std::string Checks;
  };
  const Case Cases[] = {
      {1, This},
      {2, System},
      {4, Params},
      {8, Shell},
      {4 | 8, Shell + Params},
      {15, This + System + Shell + Params},
  };
  Harness H;
  auto *ZelConfig = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(
      H.Plat.Lookup(ZelShellCommandsTable[1].Handle, DynamicCommandGuid()));
  auto *ZelShell = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(
      H.Plat.Lookup(H.Plat.ImageHandle(), DynamicCommandGuid()));
  ASSERT_NE(nullptr, ZelConfig);
  ASSERT_NE(nullptr, ZelShell);
  std::vector<std::u16string> Words = {u"ZelConfig", u"-s"};
  // Argv points into the strings held by Words, so Words must outlive it and stay unchanged. The
  // null entry ends the list and is not counted in Argc. The arguments are valid on purpose: if
  // the check let a call through, ZelConfig -s would run and its console text would fail the test.
  std::vector<CHAR16 *> Argv = {Words[0].data(), Words[1].data(), nullptr};
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Argv.data();
  Parameters.Argc = 2;

  for (auto *Command : {ZelConfig, ZelShell}) {
    const std::string Name = Command == ZelConfig ? "ZelConfigHandler" : "ZelShellCommandsHandler";
    for (const Case &C : Cases) {
      SCOPED_TRACE(Name + " missing " + std::to_string(C.Missing));
      H.Plat.ClearConsole();
      H.Plat.ClearDebug();
      H.Plat.ResetCallCounts();
      // What an earlier invocation left is dropped by the check.
      mSystemTable = H.Plat.SystemTable();
      mShellProtocol = H.Plat.Shell();
      mSimpleTextInputEx = H.Plat.TextInputEx();
      // The handler is called directly because each pointer has to be withheld in turn, which a
      // command line run through the shell gives no way to do.
      SHELL_STATUS Status = Command->Handler(
          (C.Missing & 1) ? nullptr : Command, (C.Missing & 2) ? nullptr : H.Plat.SystemTable(),
          (C.Missing & 4) ? nullptr : &Parameters, (C.Missing & 8) ? nullptr : H.Plat.Shell());
      EXPECT_EQ(0xFFFFFFFFu, Status);
      EXPECT_EQ("", H.Console());
      EXPECT_EQ(HandlerTrace(Name, C.Checks, false, false), H.Plat.DebugText());
      // All three must be null even if only one pointer was missing. With mask 1, for example, the
      // system table passed in is valid, yet mSystemTable is null afterwards, so a failed check
      // leaves no half-filled environment.
      EXPECT_EQ(nullptr, mSystemTable);
      EXPECT_EQ(nullptr, mShellProtocol);
      EXPECT_EQ(nullptr, mSimpleTextInputEx);
      // A failed check ends before the key protocol is looked up, and the body that would allocate
      // or read the variable is not reached.
      EXPECT_EQ(0u, H.Plat.CallCount(host::Service::LocateProtocol));
      EXPECT_EQ(0u, H.Plat.CallCount(host::Service::AllocatePool));
      EXPECT_EQ(0u, H.Plat.CallCount(host::Service::GetVariable));
    }
  }
}

TEST(ShellIntegration, ZelShellPrintsBannerAboutAndBothCommandsWithOrWithoutArguments) {
  struct Case {
    const char *CommandLine;
    std::string Console;
  };
  // One argument or four give the same single warning, so the arguments are not looked at one by
  // one. The last row also types the name in lower case, which the shell must still match.
  const Case Cases[] = {
      {"ZelShell", kZelShellBanner + "\n" + kZelShellAbout + kZelShellList},
      {"ZelShell x", kZelShellBanner +
                         "\nWARNING: No parameter required -> Specified parameter(s) ignored\n\n" +
                         kZelShellAbout + kZelShellList},
      {"zelshell -h -s x y", kZelShellBanner +
                                 "\nWARNING: No parameter required -> Specified parameter(s) ignored\n\n" +
                                 kZelShellAbout + kZelShellList},
  };
  Harness H;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.CommandLine);
    H.Plat.ClearDebug();
    H.Plat.ResetCallCounts();
    host::RunOutcome Outcome = H.Run(C.CommandLine);
    EXPECT_FALSE(Outcome.Reset);
    EXPECT_EQ(0u, Outcome.Status);
    EXPECT_EQ(Crlf(C.Console), H.Console());
    EXPECT_EQ(HandlerTrace("ZelShellCommandsHandler", "", true, true), H.Plat.DebugText());
    // ZelShell keeps no log and touches no variable.
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::AllocatePool));
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::CreateFile));
    EXPECT_EQ(0u, H.Plat.CallCount(host::Service::GetVariable));
    EXPECT_TRUE(H.Files().empty());
  }
}

TEST(ShellIntegration, ZelShellBodyWithoutEnvironmentOrWithoutCommands) {
  Harness H;
  // ZelShellMain is called directly here, because the handler's check would fill mSystemTable
  // again before the body could see it missing.
  mSystemTable = nullptr;
  H.Plat.ClearConsole();
  CHAR16 Name[] = u"ZelShell";
  CHAR16 *Argv[] = {Name, nullptr};
  // The warning still reaches the console, so printing it does not depend on mSystemTable.
  EXPECT_EQ(EFI_DEVICE_ERROR, ZelShellMain(1, Argv));
  EXPECT_EQ(Crlf("WARNING: EFI_SYSTEM_TABLE not available -> ptr NULL => BUG\n"), H.Console());

  mSystemTable = H.Plat.SystemTable();
  H.Plat.ClearConsole();
  // The count is a global of the whole process, so it is put back straight after the call. Left at
  // 0 it would hide both rows from whatever uses the table next. With no rows the command still
  // prints its banner and returns success.
  UINT32 Saved = ZelShellCommandCount;
  ZelShellCommandCount = 0;
  EFI_STATUS Status = ZelShellMain(1, Argv);
  ZelShellCommandCount = Saved;
  EXPECT_EQ(EFI_SUCCESS, Status);
  EXPECT_EQ(Crlf(kZelShellBanner + "\n" + kZelShellAbout + "WARNING: ZEL Shell commands not available\n\n"),
            H.Console());
}

TEST(ShellIntegration, GetHelpGivesNoTextForEitherCommand) {
  Harness H;
  for (EFI_HANDLE Handle : H.Plat.HandlesWith(DynamicCommandGuid())) {
    auto *Command =
        static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(H.Plat.Lookup(Handle, DynamicCommandGuid()));
    SCOPED_TRACE(host::Utf16ToUtf8(Command->CommandName));
    H.Plat.ClearDebug();
    H.Plat.ClearConsole();
    EXPECT_EQ(nullptr, Command->GetHelp(Command, "en-US"));
    EXPECT_EQ("[ZelShellCommands] ZelShellCommandsGetHelp() { Get Help String\n"
              "[ZelShellCommands] ZelShellCommandsGetHelp() } WARNING: Help String Not Required\n",
              H.Plat.DebugText());
    EXPECT_EQ("", H.Console());
  }
}

TEST(ShellIntegration, MissingKeyProtocolIsAWarningTraceAndTheRunGoesOn) {
  Harness H;
  H.Plat.ResetCallCounts();
  H.Plat.AddFault(FaultOf("LocateProtocol#1=EFI_NOT_FOUND"));
  host::RunOutcome Outcome = H.Run("ZelShell");
  EXPECT_EQ(0u, Outcome.Status);
  // One lookup for one invocation: the check does not try again after the failure. The warning
  // goes into Checks while Valid stays true, because the key protocol is the one pointer a command
  // can run without.
  EXPECT_EQ(1u, H.Plat.CallCount(host::Service::LocateProtocol));
  EXPECT_EQ(
      HandlerTrace("ZelShellCommandsHandler",
                   "[ZelShellCommands] ZelShellValidateInit() -> WARNING: EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL "
                   "not found\n",
                   true, true),
      H.Plat.DebugText());
  EXPECT_EQ(Crlf(kZelShellBanner + "\n" + kZelShellAbout + kZelShellList), H.Console());
  EXPECT_EQ(nullptr, mSimpleTextInputEx);
  EXPECT_EQ(H.Plat.SystemTable(), mSystemTable);
  EXPECT_EQ(H.Plat.Shell(), mShellProtocol);

  // The next invocation finds the protocol again.
  H.Run("ZelShell");
  // The fault names a single call, so the second lookup is not hit by it and no ClearFaults is
  // needed.
  EXPECT_EQ(H.Plat.TextInputEx(), mSimpleTextInputEx);
}

// Whatever an earlier run left in the module-wide state is reset by the
// check of the next invocation.
TEST(ShellIntegration, EveryInvocationStartsFromTheSameCleanState) {
  Harness H;
  // Every value set here differs from the one the check must leave, so a field it forgets shows up
  // in the comparisons below.
  mZelConfigParams.Flags = 0xFFFFFFFFu;
  mZelConfigParams.ErrorBits = 0xFFFFFFFFu;
  mZelKeyData.ScanCode = 0x17;
  mZelKeyData.UnicodeChar = u's';
  mZelKeyData.KeyShiftState = 0x80000001u;
  mZelKeyData.KeyToggleState = 0x40;
  mZelLog.LogBufferUsed = 99;
  mZelLog.LogBufferSize = ZEL_LOG_BUFFER_SIZE;
  mZelLog.LogFileName[0] = u'x';
  mZelLog.LogBaseName[0] = u'y';
  mZelLog.LogDirectory[0] = u'z';
  mZelLog.LogParameters[0] = u'-';
  mZelLog.LogParametersRoom = 3;

  host::RunOutcome Outcome = H.Run("ZelShell");
  EXPECT_EQ(0u, Outcome.Status);
  EXPECT_EQ(0u, mZelConfigParams.Flags);
  EXPECT_EQ(0u, mZelConfigParams.ErrorBits);
  // The key data is compared as raw bytes, so padding between the fields has to be zero as well.
  // Clearing the fields one at a time would not be enough.
  const UINT8 *Key = reinterpret_cast<const UINT8 *>(&mZelKeyData);
  EXPECT_EQ(std::vector<UINT8>(sizeof(mZelKeyData), 0), std::vector<UINT8>(Key, Key + sizeof(mZelKeyData)));
  EXPECT_EQ(nullptr, mZelLog.LogBuffer);
  EXPECT_EQ(nullptr, mZelLog.LogBufferPool);
  EXPECT_EQ(nullptr, mZelLog.LogFileHandle);
  EXPECT_EQ(0u, mZelLog.LogBufferUsed);
  EXPECT_EQ(0u, mZelLog.LogBufferSize);
  EXPECT_EQ(0, mZelLog.LogFileName[0]);
  EXPECT_EQ(0, mZelLog.LogBaseName[0]);
  EXPECT_EQ(0, mZelLog.LogDirectory[0]);
  EXPECT_EQ(0, mZelLog.LogParameters[0]);
  // The room does not go back to zero like the rest: the 3 set above has to become
  // ZEL_LOG_PARAMETERS_USED again.
  EXPECT_EQ(ZEL_LOG_PARAMETERS_USED, mZelLog.LogParametersRoom);
}

// A ZelConfig run after others gives the same console text, log file and
// pool use as the same run on a freshly loaded driver.
TEST(ShellIntegration, TwoZelConfigRunsInARowMatchARunOnAFreshDriver) {
  const std::vector<uint8_t> Block = zeltest::Hex("24 4F 58 50 02 00 03 FF 20 00 00 00 00 00 00 00 "
                                                  "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  const char *Final = "ZelConfig -s";
  // What is compared between the two drivers. Log stays empty when the run left no file, so a
  // missing log differs from an empty one.
  struct Result {
    std::string Console;
    std::vector<std::string> Files;
    std::optional<std::string> Log;
    unsigned Allocations;
  };
  // The counts are reset first, so Allocations covers the final run only and not the runs that
  // came before it on the used driver.
  auto RunFinal = [&](Harness &H) {
    H.Plat.ResetCallCounts();
    H.Run(Final);
    Result R{H.Console(), H.Files(), std::nullopt, H.Plat.CallCount(host::Service::AllocatePool)};
    if (!R.Files.empty()) {
      R.Log = H.ReadFile(R.Files.back());
    }
    return R;
  };

  // Fresh is declared outside the block so that the first Harness is gone before the second one is
  // built. Both would otherwise work on the same driver globals at the same time.
  Result Fresh;
  {
    Harness H;
    H.SetVar(Block);
    Fresh = RunFinal(H);
  }
  Harness H;
  H.SetVar(Block);
  H.Plat.MapDrive("fs1", H.Root + "/other");
  std::filesystem::create_directory(H.Root + "/other");
  // Runs with other options, another drive and the other command come in between, so that the
  // final run would show state carried over from them. The directory behind fs1 has to exist
  // before the first of them.
  H.Run("ZelConfig -a -v -s -z fs1:\\");
  H.Run("ZelConfig -t 99 -q");
  H.Run("ZelShell x");
  Result After = RunFinal(H);
  EXPECT_EQ(Fresh.Console, After.Console);
  EXPECT_EQ(Fresh.Files, After.Files);
  EXPECT_EQ(Fresh.Log, After.Log);
  EXPECT_EQ(Fresh.Allocations, After.Allocations);
  // After all four runs no pool block may be left, so each command has to free what it allocated.
  EXPECT_EQ(0u, H.Plat.LiveBlockCount());
}

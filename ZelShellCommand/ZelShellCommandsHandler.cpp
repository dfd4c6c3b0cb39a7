// Command dispatch: the two dynamic-command handlers, the shared GetHelp, the
// per-invocation environment check, and the body of ZelShell.
#include "ZelShellCommands.h"

// Runs the two shell commands behind one common wrapper. Each handler passes its trace name and
// body to ZelRunHandler, which calls ZelShellValidateInit first and starts the body only if that
// succeeds. The check clears the state left by the previous invocation and then fills the three
// pointers defined here, so a body must not run ahead of it. The ZelShell body only lists what
// driver load recorded in ZelShellCommandsTable.
EFI_SYSTEM_TABLE *mSystemTable = nullptr;
EFI_SHELL_PROTOCOL *mShellProtocol = nullptr;
EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *mSimpleTextInputEx = nullptr;

namespace {

// Both bodies take just the argument list; everything else they need comes from the module
// pointers that the check has set.
typedef EFI_STATUS (*ZEL_COMMAND_BODY)(UINTN Argc, CHAR16 **Argv);

// Both handlers share one shape; they differ in their trace name and body.
SHELL_STATUS ZelRunHandler(CONST CHAR8 *Name, ZEL_COMMAND_BODY Body, EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                           EFI_SYSTEM_TABLE *SystemTable, EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                           EFI_SHELL_PROTOCOL *Shell) {
  // All ones stands for "body not run": when the check fails, this value is traced as ERROR and
  // returned as 0xFFFFFFFF.
  EFI_STATUS Result = ~(EFI_STATUS)0;
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] %a() {\n", Name));
  if (ZelShellValidateInit(This, SystemTable, ShellParameters, Shell)) {
    DEBUG((DEBUG_ERROR, "[ZelShellCommands] %a() -> Execute Command\n", Name));
    Result = Body(ShellParameters->Argc, ShellParameters->Argv);
  }
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] %a() } ", Name));
  DEBUG((DEBUG_ERROR, Result == EFI_SUCCESS ? "Success\n" : "ERROR\n"));
  // Only the low 32 bits reach the shell. On a 64-bit build EFI_DEVICE_ERROR, 0x8000000000000007,
  // loses its high error bit and arrives as 7.
  return (SHELL_STATUS)(Result & 0xFFFFFFFFU);
}

} // namespace

SHELL_STATUS EFIAPI ZelConfigHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, EFI_SYSTEM_TABLE *SystemTable,
                                     EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                     EFI_SHELL_PROTOCOL *Shell) {
  return ZelRunHandler("ZelConfigHandler", ZelConfigMain, This, SystemTable, ShellParameters, Shell);
}

SHELL_STATUS EFIAPI ZelShellCommandsHandler(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This,
                                            EFI_SYSTEM_TABLE *SystemTable,
                                            EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters,
                                            EFI_SHELL_PROTOCOL *Shell) {
  return ZelRunHandler("ZelShellCommandsHandler", ZelShellMain, This, SystemTable, ShellParameters, Shell);
}

// Serves both protocol instances. The null return means there is no string for the caller to show
// or free.
CHAR16 *EFIAPI ZelShellCommandsGetHelp(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, CONST CHAR8 *Language) {
  (void)This;
  (void)Language;
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsGetHelp() { Get Help String\n"));
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsGetHelp() } WARNING: Help String Not Required\n"));
  return nullptr;
}

BOOLEAN ZelShellValidateInit(EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *This, EFI_SYSTEM_TABLE *SystemTable,
                             EFI_SHELL_PARAMETERS_PROTOCOL *ShellParameters, EFI_SHELL_PROTOCOL *Shell) {
  BOOLEAN Result = TRUE;
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellValidateInit() {\n"));

  // Every invocation starts from the same clean state.
  mSystemTable = nullptr;
  mShellProtocol = nullptr;
  // A null value here is what later tells that no extended keyboard input was found.
  mSimpleTextInputEx = nullptr;
  mZelConfigParams.Flags = 0;
  mZelConfigParams.ErrorBits = 0;
  FillBytes(&mZelKeyData, sizeof(mZelKeyData), 0);
  // This runs before the arguments are checked, while mSystemTable and mShellProtocol are still
  // null, so it cannot depend on either of them.
  LogInitialize();

  // The four tests do not stop at the first failure, so one trace names every missing pointer.
  if (This == nullptr) {
    DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI Shell Dynamic Command "
                        "Protocol NULL => BUG\n"));
    Result = FALSE;
  }
  if (SystemTable == nullptr) {
    DEBUG((DEBUG_ERROR,
           "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI System Table NULL => BUG\n"));
    Result = FALSE;
  }
  if (Shell == nullptr) {
    DEBUG((DEBUG_ERROR,
           "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI Shell Protocol NULL => BUG\n"));
    Result = FALSE;
  }
  if (ShellParameters == nullptr) {
    DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellValidateInit() } ERROR: Ptr to EFI Shell Command "
                        "Parameters NULL => BUG\n"));
    Result = FALSE;
  }

  // The module pointers are set only when all four arguments are present; otherwise they stay
  // null.
  if (Result) {
    mSystemTable = SystemTable;
    mShellProtocol = Shell;
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (SystemTable->BootServices != nullptr && SystemTable->BootServices->LocateProtocol != nullptr) {
      Status = SystemTable->BootServices->LocateProtocol(&gEfiSimpleTextInputExProtocolGuid, nullptr,
                                                         reinterpret_cast<VOID **>(&mSimpleTextInputEx));
    }
    // The extended input protocol is optional: a failed lookup leaves Result TRUE, so code that
    // uses mSimpleTextInputEx has to expect null.
    if (EFI_ERROR(Status)) {
      mSimpleTextInputEx = nullptr;
      DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellValidateInit() -> WARNING: "
                          "EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL not found\n"));
    }
  }

  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellValidateInit() { "));
  DEBUG((DEBUG_ERROR, Result ? "Success\n" : "ERROR\n"));
  return Result;
}

EFI_STATUS ZelShellMain(UINTN Argc, CHAR16 **Argv) {
  (void)Argv;
  if (mSystemTable == nullptr) {
    ZelReportConsoleWarning("WARNING: EFI_SYSTEM_TABLE not available -> ptr NULL => BUG\n");
    return EFI_DEVICE_ERROR;
  }
  AsciiPrint("\n"
             "ZelShell - Shell Command, Version 1.00, 09082020\n"
             "Copyright (c) 2020, ZelShellCommands developers. All rights reserved.\n");
  // Argc counts the command name too: "ZelShell" alone gives 1, "ZelShell x" gives 2 and draws the
  // warning, yet the list still follows.
  if (Argc > 1) {
    AsciiPrintText("\n");
    ZelReportConsoleWarning("WARNING: No parameter required -> Specified parameter(s) ignored\n");
  }
  AsciiPrint("\n"
             "ZelShell command can be used to display the different ZEL commands available\n"
             "in EFI Shell. The output of this command is not saved in any log file i.e. the\n"
             "log file is not generated.\n"
             "\n");
  if (ZelShellCommandCount == 0) {
    ZelReportConsoleWarning("WARNING: ZEL Shell commands not available\n");
  } else {
    // The second limit keeps the loop inside the table whatever the count holds.
    for (UINT32 Row = 0; Row < ZelShellCommandCount && Row < ZEL_SHELL_COMMAND_ROWS; Row++) {
      CONST ZEL_SHELL_COMMAND *Command = &ZelShellCommandsTable[Row];
      // A row whose install failed, or which unload has removed, has a Status other than
      // EFI_SUCCESS and is left out.
      if (Command->Status == EFI_SUCCESS && Command->Handle != nullptr && Command->Protocol != nullptr &&
          Command->Description != nullptr) {
        AsciiPrint("%a\n", Command->Description);
      }
    }
  }
  AsciiPrint("\n");
  return EFI_SUCCESS;
}

// Driver load and unload: one EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL instance per
// command, ZelShell on the image handle and ZelConfig on a handle of its own.
#include "ZelShellCommands.h"

namespace {

EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL mZelConfigProtocol = {u"ZelConfig", ZelConfigHandler,
                                                         ZelShellCommandsGetHelp};
EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL mZelShellProtocol = {u"ZelShell", ZelShellCommandsHandler,
                                                        ZelShellCommandsGetHelp};

// Traces "<Prefix><command name> -> Success/ERROR" after Status when the name
// converts to ASCII.
VOID ZelTraceCommand(CONST CHAR8 *Prefix, CONST ZEL_SHELL_COMMAND *Row, EFI_STATUS Status) {
  UINT8 Name[ZEL_LOG_STRING_CAPACITY + 1];
  UINT16 Length = ZEL_LOG_STRING_CAPACITY;
  if (!UnicodeToAscii(Row->Protocol->CommandName, Name, &Length) || Length == 0) {
    return;
  }
  Name[Length] = 0;
  DEBUG((DEBUG_ERROR, "%a%a -> ", Prefix, reinterpret_cast<CONST CHAR8 *>(Name)));
  DEBUG((DEBUG_ERROR, Status == EFI_SUCCESS ? "Success\n" : "ERROR\n"));
}

} // namespace

ZEL_SHELL_COMMAND ZelShellCommandsTable[ZEL_SHELL_COMMAND_ROWS] = {
    {EFI_DEVICE_ERROR, nullptr, &mZelShellProtocol,
     "ZelShell     Display ZEL Commands available in EFI Shell"},
    {EFI_DEVICE_ERROR, nullptr, &mZelConfigProtocol,
     "ZelConfig    Configure Platform Features: Type 'ZelConfig -h' for details"},
};
UINT32 ZelShellCommandCount = 0;

EFI_STATUS ZelShellCommandsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsEntry() {\n"));
  ZelShellCommandCount = ZEL_SHELL_COMMAND_ROWS;
  mSystemTable = nullptr;
  mShellProtocol = nullptr;

  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsEntry() -> Init ZEL Shell Commands Table\n"));
  for (UINT32 Row = 0; Row < ZelShellCommandCount; Row++) {
    ZelShellCommandsTable[Row].Handle = nullptr;
    ZelShellCommandsTable[Row].Status = EFI_DEVICE_ERROR;
    if (ZelShellCommandsTable[Row].Protocol == &mZelShellProtocol) {
      ZelShellCommandsTable[Row].Handle = ImageHandle;
    }
  }

  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT32 Row = 0; Row < ZelShellCommandCount; Row++) {
    ZEL_SHELL_COMMAND *Command = &ZelShellCommandsTable[Row];
    Command->Status = gBS->InstallProtocolInterface(&Command->Handle, &gEfiShellDynamicCommandProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, Command->Protocol);
    if (EFI_ERROR(Command->Status)) {
      Result = Command->Status;
    }
    ZelTraceCommand("[ZelShellCommands] ZelShellCommandsEntry() -> Install ZEL Shell Command: ", Command,
                    Command->Status);
  }

  if (EFI_ERROR(Result)) {
    ZelShellCommandsExit(ImageHandle);
  }

  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsEntry() } "));
  DEBUG((DEBUG_ERROR, Result == EFI_SUCCESS ? "Success\n" : "ERROR\n"));
  return Result;
}

EFI_STATUS ZelShellCommandsExit(EFI_HANDLE ImageHandle) {
  (void)ImageHandle;
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsExit() {\n"));
  mSystemTable = nullptr;
  mShellProtocol = nullptr;

  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT32 Row = 0; Row < ZelShellCommandCount; Row++) {
    ZEL_SHELL_COMMAND *Command = &ZelShellCommandsTable[Row];
    if (Command->Handle == nullptr || Command->Status != EFI_SUCCESS) {
      continue;
    }
    EFI_STATUS Status = gBS->UninstallProtocolInterface(Command->Handle, &gEfiShellDynamicCommandProtocolGuid,
                                                        Command->Protocol);
    if (EFI_ERROR(Status)) {
      // The instance is still installed: the row stays registered, so that
      // ZelShell still lists it and a later unload tries again.
      Result = Status;
    } else {
      // Gone from the shell: the row no longer counts as registered, and a
      // later unload does not try to remove it a second time.
      Command->Status = EFI_DEVICE_ERROR;
    }
    ZelTraceCommand("[ZelShellCommands] ZelShellCommandsEXit() -> UnInstall ZEL Shell Command: ", Command,
                    Status);
  }

  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsExit() } "));
  DEBUG((DEBUG_ERROR, Result == EFI_SUCCESS ? "Success\n" : "ERROR\n"));
  return Result;
}

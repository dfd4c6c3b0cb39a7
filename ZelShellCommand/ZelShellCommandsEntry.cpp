// Driver load and unload: one EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL instance per
// command, ZelShell on the image handle and ZelConfig on a handle of its own.
#include "ZelShellCommands.h"

namespace {

// Both instances and the rows' constant halves are read-only data: the shell
// only reads an instance, and the image then has no initialized writable
// data at all.
CONST EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL mZelConfigProtocol = {u"ZelConfig", ZelConfigHandler,
                                                               ZelShellCommandsGetHelp};
CONST EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL mZelShellProtocol = {u"ZelShell", ZelShellCommandsHandler,
                                                              ZelShellCommandsGetHelp};

struct ZEL_SHELL_COMMAND_ROW {
  CONST EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Protocol;
  CONST CHAR8 *Description;
};

CONST ZEL_SHELL_COMMAND_ROW mZelShellCommandRows[ZEL_SHELL_COMMAND_ROWS] = {
    {&mZelShellProtocol, "ZelShell     Display ZEL Commands available in EFI Shell"},
    {&mZelConfigProtocol, "ZelConfig    Configure Platform Features: Type 'ZelConfig -h' for details"},
};

// The boot services take an interface as a plain pointer; they never write
// through it.
VOID *InterfaceOf(CONST ZEL_SHELL_COMMAND *Command) {
  return const_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Command->Protocol);
}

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

// Filled by ZelShellCommandsEntry from mZelShellCommandRows; until then no
// row is in use (ZelShellCommandCount is 0).
ZEL_SHELL_COMMAND ZelShellCommandsTable[ZEL_SHELL_COMMAND_ROWS];
UINT32 ZelShellCommandCount = 0;

EFI_STATUS ZelShellCommandsEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (void)SystemTable;
  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsEntry() {\n"));
  ZelShellCommandCount = ZEL_SHELL_COMMAND_ROWS;
  ZelResetRunState();
  mSystemTable = nullptr;
  mShellProtocol = nullptr;

  DEBUG((DEBUG_ERROR, "[ZelShellCommands] ZelShellCommandsEntry() -> Init ZEL Shell Commands Table\n"));
  for (UINT32 Row = 0; Row < ZelShellCommandCount; Row++) {
    ZEL_SHELL_COMMAND *Command = &ZelShellCommandsTable[Row];
    Command->Status = EFI_DEVICE_ERROR;
    Command->Protocol = mZelShellCommandRows[Row].Protocol;
    Command->Description = mZelShellCommandRows[Row].Description;
    Command->Handle = Command->Protocol == &mZelShellProtocol ? ImageHandle : nullptr;
  }

  EFI_STATUS Result = EFI_SUCCESS;
  for (UINT32 Row = 0; Row < ZelShellCommandCount; Row++) {
    ZEL_SHELL_COMMAND *Command = &ZelShellCommandsTable[Row];
    Command->Status = gBS->InstallProtocolInterface(&Command->Handle, &gEfiShellDynamicCommandProtocolGuid,
                                                    EFI_NATIVE_INTERFACE, InterfaceOf(Command));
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
                                                        InterfaceOf(Command));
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

// Access to the request variable. (Placeholder until built.)
#include "../ZelShellCommands.h"

EFI_GUID gOobVbhTpmDataGuid = {0x2A8EC022, 0x11D0, 0x43BB, {0xA7, 0x18, 0xF0, 0x08, 0x22, 0x39, 0xD8, 0xD0}};
CONST CHAR16 mZelVariableName[] = u"OobVbhTpmData";

VOID ZelFindNvStorageSize(BOOLEAN *EfiSupported, UINTN *MaxDataSize) {
  (void)EfiSupported;
  (void)MaxDataSize;
}
BOOLEAN ZelReadVariable(UINT8 *Buffer, UINTN *Size) {
  (void)Buffer;
  (void)Size;
  return FALSE;
}
BOOLEAN ZelWriteVariable(UINT8 *Buffer, UINTN *Size) {
  (void)Buffer;
  (void)Size;
  return FALSE;
}

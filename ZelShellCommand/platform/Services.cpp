// Image-wide firmware pointers, protocol GUIDs, and the small library
// routines the driver uses (delay, string comparison).
#include "Platform.h"

extern EFI_SYSTEM_TABLE *mSystemTable;

// These stay null until the image entry sets them, so code that may run earlier has to test them.
EFI_HANDLE gImageHandle = nullptr;
EFI_SYSTEM_TABLE *gST = nullptr;
EFI_BOOT_SERVICES *gBS = nullptr;
EFI_RUNTIME_SERVICES *gRT = nullptr;

CONST EFI_GUID gEfiSimpleTextInputExProtocolGuid = EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID;
CONST EFI_GUID gEfiLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
CONST EFI_GUID gEfiShellDynamicCommandProtocolGuid = EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL_GUID;

// Prefers the current invocation's boot services over the image's, and returns the requested time
// even when no Stall could be made.
UINTN MicroSecondDelay(UINTN MicroSeconds) {
  EFI_BOOT_SERVICES *BootServices = gBS;
  if (mSystemTable != nullptr && mSystemTable->BootServices != nullptr) {
    BootServices = mSystemTable->BootServices;
  }
  if (BootServices != nullptr && BootServices->Stall != nullptr) {
    BootServices->Stall(MicroSeconds);
  }
  return MicroSeconds;
}

// Neither string may be null. The result is the difference at the first mismatch: "AB" against "A"
// gives 0x42.
INTN StrCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString) {
  while (*FirstString != 0 && *FirstString == *SecondString) {
    FirstString++;
    SecondString++;
  }
  return (INTN)*FirstString - (INTN)*SecondString;
}

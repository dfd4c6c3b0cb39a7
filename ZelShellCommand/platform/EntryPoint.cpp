// The image entry: what the firmware calls when it loads the driver. It sets
// the image-wide pointers, hooks the image's Unload, and hands over to the
// driver's own entry; the unload hook hands over to the driver's exit.
#include "../ZelShellCommands.h"

EFI_STATUS EFIAPI ZelModuleUnload(EFI_HANDLE ImageHandle) {
  return ZelShellCommandsExit(ImageHandle);
}

extern "C" EFI_STATUS EFIAPI ZelModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gImageHandle = ImageHandle;
  gST = SystemTable;
  gBS = SystemTable != nullptr ? SystemTable->BootServices : nullptr;
  gRT = SystemTable != nullptr ? SystemTable->RuntimeServices : nullptr;
  if (gBS == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status) || LoadedImage == nullptr) {
    return EFI_ERROR(Status) ? Status : EFI_LOAD_ERROR;
  }
  LoadedImage->Unload = ZelModuleUnload;

  Status = ZelShellCommandsEntry(ImageHandle, SystemTable);
  if (EFI_ERROR(Status)) {
    // The firmware unloads a driver whose entry failed; it must not call the
    // hook of an image that is gone.
    LoadedImage->Unload = nullptr;
  }
  return Status;
}

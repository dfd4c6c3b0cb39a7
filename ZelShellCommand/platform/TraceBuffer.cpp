// A trace channel for boards without a debug port: a shared-memory PCI
// device (QEMU's ivshmem-plain, vendor 0x1AF4, device 0x1110) whose memory
// BAR holds a trace buffer that the host reads after the boot.
//
// The driver writes only into a device that is this kind of buffer: the
// first eight bytes of the BAR must read "ZELTRACE", put there by whoever
// made the shared memory. A board without such a device, or a device shared
// for another purpose, is left as it was (its memory decoding is restored),
// and the trace lines go nowhere.
//
// Layout of the BAR: 0x00 "ZELTRACE" · 0x08 UINT32 bytes written so far ·
// 0x0C UINT32 room for bytes · 0x10 the bytes. Both counts are the host's
// to set and are not trusted: nothing is written past the room, and the
// protocol's own bounds check rejects any access past the BAR.
#include "PciIo.h"
#include "Platform.h"

// Of the driver images only the AArch64 debug image has this channel; the
// others leave it out altogether. The host builds it for its tests.
#if !defined(ZEL_IMAGE) || (defined(ZEL_DEBUG) && defined(__aarch64__))

namespace {

constexpr UINT32 kTraceDeviceId = 0x11101AF4; // device 0x1110, vendor 0x1AF4
constexpr UINT8 kTraceBar = 2;
constexpr UINT64 kUsedOffset = 0x08;
constexpr UINT64 kRoomOffset = 0x0C;
constexpr UINT64 kDataOffset = 0x10;
constexpr CHAR8 kMagic[8] = {'Z', 'E', 'L', 'T', 'R', 'A', 'C', 'E'};

CONST EFI_GUID mPciIoProtocolGuid = EFI_PCI_IO_PROTOCOL_GUID;
EFI_PCI_IO_PROTOCOL *mTraceDevice = nullptr;
BOOLEAN mTraceSearched = FALSE;

BOOLEAN IsTraceBuffer(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT32 Id = 0;
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Id)) || Id != kTraceDeviceId) {
    return FALSE;
  }
  UINT64 Original = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Original)) ||
      EFI_ERROR(
          PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, EFI_PCI_IO_ATTRIBUTE_MEMORY, nullptr))) {
    return FALSE;
  }
  CHAR8 Magic[sizeof(kMagic)] = {};
  BOOLEAN Found = !EFI_ERROR(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint8, kTraceBar, 0, sizeof(Magic), Magic));
  for (UINTN Index = 0; Found && Index < sizeof(kMagic); Index++) {
    Found = Magic[Index] == kMagic[Index];
  }
  if (!Found) {
    PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Original, nullptr);
  }
  return Found;
}

EFI_PCI_IO_PROTOCOL *FindTraceBuffer(VOID) {
  if (mTraceSearched || gBS == nullptr) {
    return mTraceDevice;
  }
  mTraceSearched = TRUE;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &mPciIoProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  for (UINTN Index = 0; Index < Count && mTraceDevice == nullptr; Index++) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (!EFI_ERROR(
            gBS->HandleProtocol(Handles[Index], &mPciIoProtocolGuid, reinterpret_cast<VOID **>(&PciIo))) &&
        PciIo != nullptr && IsTraceBuffer(PciIo)) {
      mTraceDevice = PciIo;
    }
  }
  gBS->FreePool(Handles);
  return mTraceDevice;
}

} // namespace

#if !defined(ZEL_IMAGE)
VOID ZelTraceBufferForget(VOID) {
  mTraceDevice = nullptr;
  mTraceSearched = FALSE;
}
#endif

VOID ZelTraceBufferWrite(CONST CHAR8 *Bytes, UINTN Length) {
  EFI_PCI_IO_PROTOCOL *Device = FindTraceBuffer();
  UINT32 Used = 0;
  UINT32 Room = 0;
  if (Device == nullptr ||
      EFI_ERROR(Device->Mem.Read(Device, EfiPciIoWidthUint32, kTraceBar, kUsedOffset, 1, &Used)) ||
      EFI_ERROR(Device->Mem.Read(Device, EfiPciIoWidthUint32, kTraceBar, kRoomOffset, 1, &Room)) ||
      Used >= Room) {
    return;
  }
  UINT32 Count = (Length < (UINTN)(Room - Used)) ? (UINT32)Length : Room - Used;
  if (!EFI_ERROR(Device->Mem.Write(Device, EfiPciIoWidthUint8, kTraceBar, kDataOffset + Used, Count,
                                   const_cast<CHAR8 *>(Bytes)))) {
    Used += Count;
    Device->Mem.Write(Device, EfiPciIoWidthUint32, kTraceBar, kUsedOffset, 1, &Used);
  }
}

#endif

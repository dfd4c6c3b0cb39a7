// EFI_PCI_IO_PROTOCOL, as far as the AArch64 trace channel needs it: reading
// a device's configuration space, enabling its memory decoding and reading
// and writing one of its memory BARs. Written from the public UEFI 2.x
// specification; members the channel never calls are placeholders.
#pragma once

#include "Uefi.h"

#define EFI_PCI_IO_PROTOCOL_GUID                                                                             \
  {                                                                                                          \
    0x4CF5B200, 0x68B8, 0x4CA5, {                                                                            \
      0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A                                                         \
    }                                                                                                        \
  }

// A plain UINT32 stands in for the specification's enumeration, in which value 1 is the 16-bit
// width.
typedef UINT32 EFI_PCI_IO_PROTOCOL_WIDTH;
#define EfiPciIoWidthUint8 ((EFI_PCI_IO_PROTOCOL_WIDTH)0)
#define EfiPciIoWidthUint32 ((EFI_PCI_IO_PROTOCOL_WIDTH)2)

// Get reads the current attributes, Set replaces them all, and Enable adds to them, so a Get
// before an Enable lets a later Set restore the device.
typedef UINT32 EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION;
#define EfiPciIoAttributeOperationGet ((EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION)0)
#define EfiPciIoAttributeOperationSet ((EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION)1)
#define EfiPciIoAttributeOperationEnable ((EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION)2)
// The device answers accesses to its memory BARs only while this attribute is enabled.
#define EFI_PCI_IO_ATTRIBUTE_MEMORY 0x0200ULL

struct EFI_PCI_IO_PROTOCOL;

// Offset is in bytes from the start of the BAR, but Count is in units of Width: a Count of 1 at
// the 32-bit width moves four bytes.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_MEM)(EFI_PCI_IO_PROTOCOL *This,
                                                    EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex,
                                                    UINT64 Offset, UINTN Count, VOID *Buffer);
// A 32-bit read at offset 0 returns the device ID in the upper half and the vendor ID in the
// lower.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                                       UINTN Count, VOID *Buffer);
// Result receives the attributes on a Get; the trace channel passes null for Enable and Set.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_ATTRIBUTES)(EFI_PCI_IO_PROTOCOL *This,
                                                           EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                                           UINT64 Attributes, UINT64 *Result);

struct EFI_PCI_IO_PROTOCOL_ACCESS {
  EFI_PCI_IO_PROTOCOL_MEM Read;
  EFI_PCI_IO_PROTOCOL_MEM Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

// The firmware fills this table, so the order of members must stay as it is. The structure ends at
// the last member used and is shorter than the firmware's: use it through a pointer, never copy or
// size it.
struct EFI_PCI_IO_PROTOCOL {
  VOID *PollMem;
  VOID *PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  VOID *GetLocation;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTES Attributes;
};
// Two pointers make 0x10; Mem and Io add 0x10 each, giving 0x30; Pci and seven more pointers lead
// to 0x78.
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Mem) == 0x10, "PciIo.Mem");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 0x30, "PciIo.Pci");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Attributes) == 0x78, "PciIo.Attributes");

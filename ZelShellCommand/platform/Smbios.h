// The SMBIOS entry points of the system table's configuration table: what
// the reference platform reads to tell a virtual machine from a real one.
#pragma once

#include "Uefi.h"

struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24, "EFI_CONFIGURATION_TABLE");

// The 32-bit entry point ("_SM_") and the 64-bit one ("_SM3_").
#define SMBIOS_TABLE_GUID                                                                                    \
  {                                                                                                          \
    0xEB9D2D31, 0x2D88, 0x11D3, {                                                                            \
      0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D                                                         \
    }                                                                                                        \
  }
#define SMBIOS3_TABLE_GUID                                                                                   \
  {                                                                                                          \
    0xF2FD1544, 0x9794, 0x4A2C, {                                                                            \
      0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94                                                         \
    }                                                                                                        \
  }

// Offsets in the entry points.
#define SMBIOS2_TABLE_LENGTH 0x16   // UINT16
#define SMBIOS2_TABLE_ADDRESS 0x18  // UINT32
#define SMBIOS3_TABLE_MAX_SIZE 0x0C // UINT32
#define SMBIOS3_TABLE_ADDRESS 0x10  // UINT64

// Structure type 1, System Information: the Manufacturer string's number.
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_SYSTEM_MANUFACTURER 4

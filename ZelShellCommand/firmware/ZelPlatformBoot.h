// What the reference platform does with OobVbhTpmData at a boot, before any
// boot option runs: create it when absent, perform a valid request, and
// leave anything else exactly as it is. Freestanding; the variable is
// reached through the caller's two routines, so the host tests and the fuzz
// target drive the same code as ZelPlatform.efi.
#pragma once

#include "ZelPlatformRules.h"

// The largest variable the platform reads; a longer one is left alone.
#define ZEL_PLATFORM_MAX_BLOCK 4096U

struct ZEL_PLATFORM_VARIABLE {
  // GetVariable's contract: EFI_NOT_FOUND when absent, EFI_BUFFER_TOO_SMALL
  // when *Size is short.
  EFI_STATUS (*Get)(VOID *Context, UINT8 *Data, UINTN *Size);
  EFI_STATUS (*Set)(VOID *Context, CONST UINT8 *Data, UINTN Size);
  VOID *Context;
};

enum ZEL_BOOT_ACTION : UINT8 {
  ZelBootCreated,   // absent: the discovery answer was stored
  ZelBootPerformed, // a valid request was performed and its answer stored
  ZelBootLeft,      // not a valid request: left untouched
  ZelBootNoInBand,  // the platform has no in-band support: nothing done
  ZelBootFailed,    // the variable could not be read or written
};

struct ZEL_BOOT_RESULT {
  ZEL_BOOT_ACTION Action;
  EFI_STATUS Status; // of the read or write that failed
  ZEL_PLATFORM_ANSWER Answer;
};

// Only a block that is a valid request (header, checksum and record chain)
// and exactly Total Length bytes long is performed: trailing bytes, an
// untrusted header or chain, a performed or foreign block are somebody
// else's data and are never acted on.
ZEL_BOOT_RESULT ZelPlatformBoot(ZEL_PLATFORM_STATE *State, CONST ZEL_PLATFORM_VARIABLE *Variable,
                                CONST ZEL_PLATFORM_TPM *Tpm, UINT8 (&Buffer)[ZEL_PLATFORM_MAX_BLOCK]);

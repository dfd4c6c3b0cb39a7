// The platform firmware's side of the ZEL exchange: how a platform answers
// the request block it finds in OobVbhTpmData at a reset, and the Feature
// Support Discovery answer it stores when the variable is absent. One set of
// rules for zel-shell's simulated firmware and for ZelPlatform.efi, so the
// emulator and the reference platform answer every request alike.
//
// Freestanding: no heap, no exceptions, no library. Every routine works on a
// caller's buffer of a given size and never reads or writes outside it,
// whatever lengths the block claims.
#pragma once

#include "../request/ZelRequestBlock.h"

// What the platform is and the state that requests change. A profile (host
// profile text, or a compiled-in table in the image) fills one of these.
struct ZEL_PLATFORM_STATE {
  bool InBand = true;
  UINT8 Tasks[16] = {}; // bit (n mod 8) of byte (n div 8): task n supported
  UINT16 FeatureSupported = 0;
  UINT16 FeatureEnabled = 0;
  bool Tpm20 = true;
  bool TpmLocked = false;
  UINT8 ImplMajor = 2;
  UINT8 ImplMinor = 0;
  UINT16 XrgnqMaxKeys = 0;
  UINT8 XrgnqMaxKeyIdBits = 0;
  UINT8 XrgnqKeyIdBits = 0;
  UINT16 XrgnqKeysAvailable = 0;
  UINT8 QrnMaxKeyIdBits = 0;
  UINT8 QrnKeyIdBits = 0;
  bool KrmFlashUpdateOutsideSmm = false;
  UINT8 KrmCpldCount = 1;
  bool KrmCwlLevel1 = false;
  bool KrmCwlLevel2 = false;
  bool KrmProvisioned = false;
  bool KrmLocked = false;
  UINT8 KrmRecoveryCount = 0;
  UINT8 KrmLastRecoveryReason = 0;
  UINT8 KrmPanicCount = 0;
  UINT8 KrmLastPanicReason = 0;

  bool TaskSupported(UINT8 Task) const { return Task < 128 && (Tasks[Task / 8] >> (Task % 8) & 1) != 0; }
  bool Supports(UINT16 Feature) const { return (FeatureSupported & Feature) != 0; }
  bool Enabled(UINT16 Feature) const { return (FeatureEnabled & Feature) != 0; }
  // The KRM State word of the Feature Support Discovery record.
  UINT16 KrmState() const;
  // #of QRN Keys available: 2^bits - 1, at most 0xFFFF.
  UINT16 QrnKeysAvailable() const;
};

// What a platform with a real TPM got from clearing it.
enum ZEL_TPM_CLEAR_RESULT : UINT8 {
  ZelTpmCleared,
  ZelTpmRefused, // lockout authorisation set, lockout in force, clearing disabled
  ZelTpmAbsent,  // no TPM to send the command to
  ZelTpmFailed,  // the command did not get through
};

// A real TPM behind the TPM-clear tasks. Without one (nullptr), the
// profile's tpm-locked setting decides alone.
struct ZEL_PLATFORM_TPM {
  ZEL_TPM_CLEAR_RESULT (*Clear)(VOID *Context);
  VOID *Context;
};

// What the block in the variable is to the platform.
enum ZEL_BLOCK_KIND : UINT8 {
  ZelBlockNotPending, // shorter than a header, another signature, or Task bit 7 set
  ZelBlockUntrusted,  // a request whose header is not valid (length, version, checksum)
  ZelBlockRequest,    // a valid request; it may carry bytes beyond Total Length
};

ZEL_BLOCK_KIND ZelClassifyBlock(CONST UINT8 *Block, UINTN Size);

// The records behind the header end exactly at Size, each with a known
// Identifier and a Length that is neither 0 nor beyond the block.
bool ZelChainWellFormed(CONST UINT8 *Block, UINTN Size);

struct ZEL_PLATFORM_ANSWER {
  UINT8 Task;    // task number, bit 7 clear
  UINT8 Status;  // header Status written
  UINT16 Length; // bytes of the answer at the start of the buffer
  bool Reset;    // the task needs a reset before it takes effect
};

// Answers a block of kind ZelBlockRequest or ZelBlockUntrusted in place: a
// request is performed against State (which it updates) and cut to its
// Total Length; an untrusted header is answered with the header alone,
// made well-formed, with "Unknown Error". The answer is never longer than
// Size.
ZEL_PLATFORM_ANSWER ZelAnswerBlock(ZEL_PLATFORM_STATE *State, UINT8 *Block, UINTN Size,
                                   CONST ZEL_PLATFORM_TPM *Tpm);

// The performed Feature Support Discovery block (task 0x01) that the
// platform stores when the variable is absent.
#define ZEL_DISCOVERY_ANSWER_SIZE (sizeof(ZEL_HEADER) + sizeof(ZEL_FEATURE_DISCOVERY_INFO))
VOID ZelDiscoveryAnswer(CONST ZEL_PLATFORM_STATE *State, UINT8 (&Block)[ZEL_DISCOVERY_ANSWER_SIZE]);

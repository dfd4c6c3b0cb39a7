// SMBIOS manufacturer and TPM2_Clear bytes; see ZelPlatformMachine.h.
#include "ZelPlatformMachine.h"

namespace {

// TPM 2.0 command and response fields are big-endian.
VOID PutBig(UINT8 *At, UINT32 Value, UINTN Bytes) {
  for (UINTN I = 0; I < Bytes; I++) {
    At[I] = static_cast<UINT8>(Value >> (8 * (Bytes - 1 - I)));
  }
}

UINT32 GetBig32(CONST UINT8 *At) {
  return static_cast<UINT32>(At[0]) << 24 | static_cast<UINT32>(At[1]) << 16 |
         static_cast<UINT32>(At[2]) << 8 | At[3];
}

constexpr UINT16 kTpmStSessions = 0x8002;
constexpr UINT32 kTpmCcClear = 0x00000126;
constexpr UINT32 kTpmRhLockout = 0x4000000A;
constexpr UINT32 kTpmRsPw = 0x40000009;
constexpr UINTN kResponseHeader = 10; // tag, size, response code

// Response codes that mean the TPM refused to be cleared: the format-one
// codes carry the failing handle or session in bits 8-11, which are masked
// off; TPM_RC_DISABLED (disableClear) and TPM_RC_LOCKOUT are format zero.
bool Refused(UINT32 Code) {
  constexpr UINT32 kFormatOne = 0x080;
  constexpr UINT32 kRcAuthFail = 0x08E;
  constexpr UINT32 kRcBadAuth = 0x0A2;
  constexpr UINT32 kRcDisabled = 0x120;
  constexpr UINT32 kRcLockout = 0x921;
  constexpr UINT32 kRcHierarchy = 0x085;
  if ((Code & kFormatOne) != 0) {
    UINT32 Error = Code & 0x0BF;
    return Error == kRcAuthFail || Error == kRcBadAuth || Error == kRcHierarchy;
  }
  return Code == kRcDisabled || Code == kRcLockout;
}

} // namespace

bool ZelSmbiosManufacturerIs(CONST UINT8 *Table, UINTN Length, CONST CHAR8 *Name) {
  constexpr UINTN kStructureHead = 4; // type, length, handle
  constexpr UINT8 kEndOfTable = 127;
  UINTN Offset = 0;
  while (Table != nullptr && Offset < Length && Length - Offset >= kStructureHead) {
    UINT8 Type = Table[Offset];
    UINT8 Formatted = Table[Offset + 1];
    if (Formatted < kStructureHead || Formatted > Length - Offset) {
      return false;
    }
    // The strings follow the formatted area, each NUL-terminated, the set
    // ended by a second NUL.
    UINTN Strings = Offset + Formatted;
    UINTN End = Strings;
    while (End + 1 < Length && (Table[End] != 0 || Table[End + 1] != 0)) {
      End++;
    }
    if (End + 1 >= Length) {
      return false;
    }
    if (Type == SMBIOS_TYPE_SYSTEM_INFORMATION && Formatted > SMBIOS_SYSTEM_MANUFACTURER) {
      UINT8 Wanted = Table[Offset + SMBIOS_SYSTEM_MANUFACTURER];
      UINTN At = Strings;
      for (UINT8 Number = 1; Wanted != 0 && At < End; Number++) {
        UINTN Start = At;
        while (At < End && Table[At] != 0) {
          At++;
        }
        if (Number == Wanted) {
          UINTN I = 0;
          while (Name[I] != 0 && Start + I < At && Table[Start + I] == static_cast<UINT8>(Name[I])) {
            I++;
          }
          return Name[I] == 0 && Start + I == At;
        }
        At++;
      }
      return false;
    }
    if (Type == kEndOfTable) {
      return false;
    }
    Offset = End + 2;
  }
  return false;
}

VOID ZelTpmClearCommand(UINT8 (&Command)[ZEL_TPM_CLEAR_COMMAND_SIZE]) {
  PutBig(&Command[0], kTpmStSessions, 2);
  PutBig(&Command[2], ZEL_TPM_CLEAR_COMMAND_SIZE, 4);
  PutBig(&Command[6], kTpmCcClear, 4);
  PutBig(&Command[10], kTpmRhLockout, 4);
  PutBig(&Command[14], 9, 4);        // authorization area size
  PutBig(&Command[18], kTpmRsPw, 4); // password session
  PutBig(&Command[22], 0, 2);        // nonce: empty
  Command[24] = 0;                   // session attributes
  PutBig(&Command[25], 0, 2);        // password: empty
}

ZEL_TPM_CLEAR_RESULT ZelTpmClearResult(CONST UINT8 *Response, UINTN Size) {
  if (Response == nullptr || Size < kResponseHeader) {
    return ZelTpmFailed;
  }
  UINT32 Code = GetBig32(&Response[6]);
  if (Code == 0) {
    return ZelTpmCleared;
  }
  return Refused(Code) ? ZelTpmRefused : ZelTpmFailed;
}

// ZelPlatform.efi: the reference platform for virtual machines and test
// benches. Loaded by the boot manager from a Driver#### option at every
// boot, before any boot option runs, it plays the platform firmware's part
// of the ZEL exchange: it creates OobVbhTpmData when absent, performs a
// valid pending request with the simulated platform's rules (a real TPM
// behind the clear tasks when the firmware has EFI_TCG2_PROTOCOL), stores
// the answer once and resets when the task changed the configuration.
//
// It acts only on a virtual machine (SMBIOS System Information manufacturer
// "QEMU") unless the variable ZelPlatformAnyMachine holds the byte 01.
//
// Its own variables, under the simulated platform's GUID
// {6A1E3F55-2C7B-4E0D-9B84-5D2F7C1A0E93}:
//   ZelPlatformProfile     the profile's name (ASCII, no NUL); absent: default
//   ZelPlatformState       the profile it started from and its current state
//   ZelPlatformAnyMachine  01: act on a machine that is not a virtual one
#include "../../ZelShellCommands.h"
#include "../../platform/Smbios.h"
#include "../../platform/Tcg2.h"
#include "../ZelPlatformBoot.h"
#include "../ZelPlatformMachine.h"
#include "ZelPlatformProfiles.h"

namespace {

const EFI_GUID kPlatformGuid = {0x6A1E3F55, 0x2C7B, 0x4E0D, {0x9B, 0x84, 0x5D, 0x2F, 0x7C, 0x1A, 0x0E, 0x93}};
const EFI_GUID kRequestGuid = {0x2A8EC022, 0x11D0, 0x43BB, {0xA7, 0x18, 0xF0, 0x08, 0x22, 0x39, 0xD8, 0xD0}};
const EFI_GUID kTcg2Guid = EFI_TCG2_PROTOCOL_GUID;
const EFI_GUID kSmbiosGuid = SMBIOS_TABLE_GUID;
const EFI_GUID kSmbios3Guid = SMBIOS3_TABLE_GUID;
CHAR16 kRequestName[] = u"OobVbhTpmData";
CHAR16 kProfileName[] = u"ZelPlatformProfile";
CHAR16 kStateName[] = u"ZelPlatformState";
CHAR16 kAnyMachineName[] = u"ZelPlatformAnyMachine";
constexpr UINT32 kRequestAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kOwnAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

EFI_SYSTEM_TABLE *mST;
UINT8 mBlock[ZEL_PLATFORM_MAX_BLOCK];

// The state kept across boots: the profile as compiled in when the state
// began (a changed profile starts afresh) and the state now.
struct KEPT_STATE {
  ZEL_PLATFORM_STATE Given;
  ZEL_PLATFORM_STATE Current;
};

bool SameGuid(CONST EFI_GUID &A, CONST EFI_GUID &B) {
  return __builtin_memcmp(&A, &B, sizeof(A)) == 0;
}

// One console line: "ZelPlatform: " Text, each %02X in Text replaced by
// the next of Values.
VOID Say(CONST CHAR8 *Text, UINT32 First = 0, UINT32 Second = 0) {
  if (mST->ConOut == nullptr) {
    return;
  }
  CHAR16 Line[160];
  UINTN At = 0;
  UINT32 Values[2] = {First, Second};
  UINTN Next = 0;
  for (CONST CHAR8 *P = "ZelPlatform: "; *P != 0; P++) {
    Line[At++] = static_cast<CHAR16>(*P);
  }
  for (CONST CHAR8 *P = Text; *P != 0 && At + 12 < sizeof(Line) / sizeof(Line[0]); P++) {
    if (P[0] == '%' && P[1] == '0' && (P[2] == '2' || P[2] == '8') && P[3] == 'X' && Next < 2) {
      UINT32 Digits = P[2] == '2' ? 2 : 8;
      for (UINT32 D = Digits; D-- > 0;) {
        Line[At++] = static_cast<CHAR16>("0123456789ABCDEF"[Values[Next] >> (4 * D) & 0xF]);
      }
      Next++;
      P += 3;
      continue;
    }
    Line[At++] = static_cast<CHAR16>(*P);
  }
  Line[At++] = u'\r';
  Line[At++] = u'\n';
  Line[At] = 0;
  mST->ConOut->OutputString(mST->ConOut, Line);
}

EFI_STATUS GetRequest(VOID *, UINT8 *Data, UINTN *Size) {
  return mST->RuntimeServices->GetVariable(kRequestName, &kRequestGuid, nullptr, Size, Data);
}

EFI_STATUS SetRequest(VOID *, CONST UINT8 *Data, UINTN Size) {
  return mST->RuntimeServices->SetVariable(kRequestName, &kRequestGuid, kRequestAttributes, Size,
                                           const_cast<UINT8 *>(Data));
}

ZEL_TPM_CLEAR_RESULT ClearTpm(VOID *Context) {
  auto *Tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(Context);
  if (Tcg2 == nullptr) {
    return ZelTpmAbsent;
  }
  UINT8 Command[ZEL_TPM_CLEAR_COMMAND_SIZE];
  ZelTpmClearCommand(Command);
  UINT8 Response[64] = {};
  EFI_STATUS Status = Tcg2->SubmitCommand(Tcg2, sizeof(Command), Command, sizeof(Response), Response);
  if (EFI_ERROR(Status)) {
    return ZelTpmFailed;
  }
  return ZelTpmClearResult(Response, sizeof(Response));
}

// SMBIOS System Information says QEMU: the 64-bit entry point first, then
// the 32-bit one.
bool OnVirtualMachine() {
  auto *Tables = static_cast<EFI_CONFIGURATION_TABLE *>(mST->ConfigurationTable);
  for (int Pass = 0; Pass < 2; Pass++) {
    for (UINTN I = 0; Tables != nullptr && I < mST->NumberOfTableEntries; I++) {
      CONST UINT8 *Entry = static_cast<CONST UINT8 *>(Tables[I].VendorTable);
      if (Entry == nullptr) {
        continue;
      }
      if (Pass == 0 && SameGuid(Tables[I].VendorGuid, kSmbios3Guid) &&
          __builtin_memcmp(Entry, "_SM3_", 5) == 0) {
        UINT32 Length;
        UINT64 Address;
        __builtin_memcpy(&Length, Entry + SMBIOS3_TABLE_MAX_SIZE, sizeof(Length));
        __builtin_memcpy(&Address, Entry + SMBIOS3_TABLE_ADDRESS, sizeof(Address));
        return ZelSmbiosManufacturerIs(reinterpret_cast<CONST UINT8 *>(Address), Length, "QEMU");
      }
      if (Pass == 1 && SameGuid(Tables[I].VendorGuid, kSmbiosGuid) &&
          __builtin_memcmp(Entry, "_SM_", 4) == 0) {
        UINT16 Length;
        UINT32 Address;
        __builtin_memcpy(&Length, Entry + SMBIOS2_TABLE_LENGTH, sizeof(Length));
        __builtin_memcpy(&Address, Entry + SMBIOS2_TABLE_ADDRESS, sizeof(Address));
        return ZelSmbiosManufacturerIs(reinterpret_cast<CONST UINT8 *>(static_cast<UINTN>(Address)), Length,
                                       "QEMU");
      }
    }
  }
  return false;
}

bool AllowedOnAnyMachine() {
  UINT8 Value = 0;
  UINTN Size = sizeof(Value);
  EFI_STATUS Status =
      mST->RuntimeServices->GetVariable(kAnyMachineName, &kPlatformGuid, nullptr, &Size, &Value);
  return !EFI_ERROR(Status) && Size == 1 && Value == 1;
}

// The profile named by ZelPlatformProfile, the first (default) when absent;
// nullptr for a name the image does not know.
CONST ZEL_PLATFORM_PROFILE *SelectedProfile() {
  CHAR8 Name[32];
  UINTN Size = sizeof(Name);
  EFI_STATUS Status = mST->RuntimeServices->GetVariable(kProfileName, &kPlatformGuid, nullptr, &Size, Name);
  if (Status == EFI_NOT_FOUND) {
    return &gZelPlatformProfiles[0];
  }
  if (EFI_ERROR(Status)) {
    return nullptr;
  }
  for (UINTN I = 0; I < gZelPlatformProfileCount; I++) {
    CONST CHAR8 *Known = gZelPlatformProfiles[I].Name;
    UINTN Length = 0;
    while (Known[Length] != 0) {
      Length++;
    }
    if (Length == Size && __builtin_memcmp(Known, Name, Size) == 0) {
      return &gZelPlatformProfiles[I];
    }
  }
  return nullptr;
}

VOID LoadState(CONST ZEL_PLATFORM_PROFILE &Profile, KEPT_STATE &Kept) {
  KEPT_STATE Stored;
  UINTN Size = sizeof(Stored);
  EFI_STATUS Status = mST->RuntimeServices->GetVariable(kStateName, &kPlatformGuid, nullptr, &Size, &Stored);
  Kept.Given = Profile.State;
  Kept.Current = Profile.State;
  if (!EFI_ERROR(Status) && Size == sizeof(Stored) &&
      __builtin_memcmp(&Stored.Given, &Profile.State, sizeof(Stored.Given)) == 0) {
    Kept.Current = Stored.Current;
  }
}

VOID SaveState(KEPT_STATE &Kept) {
  mST->RuntimeServices->SetVariable(kStateName, &kPlatformGuid, kOwnAttributes, sizeof(Kept), &Kept);
}

} // namespace

extern "C" EFI_STATUS EFIAPI ZelPlatformEntryPoint(EFI_HANDLE, EFI_SYSTEM_TABLE *SystemTable) {
  if (SystemTable == nullptr || SystemTable->RuntimeServices == nullptr ||
      SystemTable->BootServices == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  mST = SystemTable;
  if (!OnVirtualMachine() && !AllowedOnAnyMachine()) {
    Say("not a virtual machine (SMBIOS manufacturer is not QEMU), doing nothing; "
        "ZelPlatformAnyMachine = 01 allows it");
    return EFI_UNSUPPORTED;
  }
  CONST ZEL_PLATFORM_PROFILE *Profile = SelectedProfile();
  if (Profile == nullptr) {
    Say("ZelPlatformProfile names no profile of this image, doing nothing");
    return EFI_NOT_FOUND;
  }
  static KEPT_STATE Kept;
  LoadState(*Profile, Kept);

  EFI_TCG2_PROTOCOL *Tcg2 = nullptr;
  if (EFI_ERROR(mST->BootServices->LocateProtocol(&kTcg2Guid, nullptr, reinterpret_cast<VOID **>(&Tcg2)))) {
    Tcg2 = nullptr;
  }
  ZEL_PLATFORM_TPM Tpm{ClearTpm, Tcg2};
  ZEL_PLATFORM_VARIABLE Variable{GetRequest, SetRequest, nullptr};
  ZEL_BOOT_RESULT Result = ZelPlatformBoot(&Kept.Current, &Variable, &Tpm, mBlock);
  switch (Result.Action) {
  case ZelBootCreated:
    Say("created OobVbhTpmData");
    break;
  case ZelBootPerformed:
    SaveState(Kept);
    Say("performed task 0x%02X, Status 0x%02X", Result.Answer.Task, Result.Answer.Status);
    if (Result.Answer.Reset) {
      Say("resetting");
      mST->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
    }
    break;
  case ZelBootFailed:
    Say("OobVbhTpmData could not be read or stored, EFI Status 0x%08X", static_cast<UINT32>(Result.Status));
    break;
  default:
    break;
  }
  // The image stays loaded but installs nothing: the work of this boot is done.
  return EFI_SUCCESS;
}

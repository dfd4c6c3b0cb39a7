// Fuzz target: the reference platform's boot-time pass over OobVbhTpmData
// (ZelPlatform.efi's parse-and-perform), on arbitrary variable contents of 0
// to 4200 bytes. The input's first byte chooses the platform: its lowest bit
// set gives a real TPM that refuses clears, the next bit a locked KRM; the
// rest is the variable. A block that was not performed must be left as it
// was; a performed one must be stored once, as long as the request, as a
// well-formed performed answer.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSession.h"
#include "firmware/ZelPlatformBoot.h"
#include "sim/SimProfile.h"

namespace {

constexpr size_t kMaxInput = 4200;

struct Variable {
  const std::vector<uint8_t> *In;
  std::vector<uint8_t> Stored;
  int Writes = 0;
};

EFI_STATUS Get(VOID *Context, UINT8 *Data, UINTN *Size) {
  auto *V = static_cast<Variable *>(Context);
  if (V->In->empty()) {
    return EFI_NOT_FOUND;
  }
  if (*Size < V->In->size()) {
    *Size = V->In->size();
    return EFI_BUFFER_TOO_SMALL;
  }
  *Size = V->In->size();
  std::copy(V->In->begin(), V->In->end(), Data);
  return EFI_SUCCESS;
}

EFI_STATUS Set(VOID *Context, CONST UINT8 *Data, UINTN Size) {
  auto *V = static_cast<Variable *>(Context);
  V->Stored.assign(Data, Data + Size);
  V->Writes++;
  return EFI_SUCCESS;
}

ZEL_TPM_CLEAR_RESULT Refuse(VOID *) {
  return ZelTpmRefused;
}

uint8_t Sum8(const std::vector<uint8_t> &B) {
  unsigned Sum = 0;
  for (uint8_t Byte : B) {
    Sum += Byte;
  }
  return static_cast<uint8_t>(Sum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size == 0 || Size - 1 > kMaxInput) {
    return 0;
  }
  static const zelsim::Profile Default = [] {
    std::string Error;
    return *zelsim::LoadProfile("default", &Error);
  }();
  zelsim::Profile State = Default;
  State.KrmLocked = (Data[0] & 2) != 0;
  ZEL_PLATFORM_TPM Tpm{Refuse, nullptr};
  const std::vector<uint8_t> In(Data + 1, Data + Size);
  Variable V{&In, {}, 0};
  ZEL_PLATFORM_VARIABLE Services{Get, Set, &V};
  static UINT8 Buffer[ZEL_PLATFORM_MAX_BLOCK];
  ZEL_BOOT_RESULT R = ZelPlatformBoot(&State, &Services, (Data[0] & 1) != 0 ? &Tpm : nullptr, Buffer);
  auto Detail = [&] { return std::to_string(In.size()) + " bytes"; };
  switch (R.Action) {
  case ZelBootCreated:
    zelfuzz::Check(In.empty() && V.Writes == 1, "created a variable that was there", Detail);
    break;
  case ZelBootPerformed:
    zelfuzz::Check(V.Writes == 1, "a performed request was not stored once", Detail);
    zelfuzz::Check(V.Stored.size() == In.size() && R.Answer.Length == In.size(),
                   "the answer's length is not the request's", Detail);
    zelfuzz::Check(Sum8(V.Stored) == 0 && V.Stored[0] == 0x50 && (V.Stored[10] & 0x80) != 0,
                   "the stored answer is not a performed block", Detail);
    zelfuzz::Check(std::equal(In.begin() + 12, In.begin() + 14, V.Stored.begin() + 12),
                   "the answer changed the request's reserved word", Detail);
    break;
  default:
    zelfuzz::Check(V.Writes == 0, "a block that was not performed was written", Detail);
    break;
  }
  return 0;
}

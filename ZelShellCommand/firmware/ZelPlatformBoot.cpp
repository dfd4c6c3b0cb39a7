// The reference platform's boot-time pass over OobVbhTpmData; see
// ZelPlatformBoot.h.
#include "ZelPlatformBoot.h"

// Reads the variable into Buffer once and writes it back at most once. An absent variable gets a
// discovery answer, while a valid request is answered in place in Buffer and that answer stored.
// Every other outcome returns without calling Set.
ZEL_BOOT_RESULT ZelPlatformBoot(ZEL_PLATFORM_STATE *State, CONST ZEL_PLATFORM_VARIABLE *Variable,
                                CONST ZEL_PLATFORM_TPM *Tpm, UINT8 (&Buffer)[ZEL_PLATFORM_MAX_BLOCK]) {
  ZEL_BOOT_RESULT Result{};
  if (!State->InBand) {
    Result.Action = ZelBootNoInBand;
    return Result;
  }
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Status = Variable->Get(Variable->Context, Buffer, &Size);
  if (Status == EFI_NOT_FOUND) {
    UINT8 Discovery[ZEL_DISCOVERY_ANSWER_SIZE];
    ZelDiscoveryAnswer(State, Discovery);
    Result.Status = Variable->Set(Variable->Context, Discovery, sizeof(Discovery));
    Result.Action = EFI_ERROR(Result.Status) ? ZelBootFailed : ZelBootCreated;
    return Result;
  }
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Result.Action = ZelBootLeft;
    return Result;
  }
  if (EFI_ERROR(Status) || Size > sizeof(Buffer)) {
    Result.Action = ZelBootFailed;
    Result.Status = EFI_ERROR(Status) ? Status : EFI_BAD_BUFFER_SIZE;
    return Result;
  }
  UINT16 TotalLength = 0;
  if (Size >= sizeof(ZEL_HEADER)) {
    __builtin_memcpy(&TotalLength, Buffer + offsetof(ZEL_HEADER, TotalLength), sizeof(TotalLength));
  }
  // Classification alone tolerates trailing bytes: Total Length 200 in a 204-byte variable still
  // counts as a request, and the length comparison rejects it. A malformed chain stops here too,
  // or ZelAnswerBlock would overwrite it with an error answer.
  if (ZelClassifyBlock(Buffer, Size) != ZelBlockRequest || TotalLength != Size ||
      !ZelChainWellFormed(Buffer, Size)) {
    Result.Action = ZelBootLeft;
    return Result;
  }
  Result.Answer = ZelAnswerBlock(State, Buffer, Size, Tpm);
  // State may already have changed by now, so a failed write still returns the filled Answer.
  Result.Status = Variable->Set(Variable->Context, Buffer, Result.Answer.Length);
  Result.Action = EFI_ERROR(Result.Status) ? ZelBootFailed : ZelBootPerformed;
  return Result;
}

// EFI_TCG2_PROTOCOL as the reference platform uses it: the one call that
// hands a TPM 2.0 command to the firmware's TPM driver and gets the
// response back. Members it never calls are pointer-sized placeholders.
#pragma once

#include "Uefi.h"

#define EFI_TCG2_PROTOCOL_GUID                                                                               \
  {                                                                                                          \
    0x607F766C, 0x7455, 0x42BE, {                                                                            \
      0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F                                                         \
    }                                                                                                        \
  }

struct EFI_TCG2_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_TCG2_SUBMIT_COMMAND)(EFI_TCG2_PROTOCOL *This, UINT32 InputParameterBlockSize,
                                                    UINT8 *InputParameterBlock,
                                                    UINT32 OutputParameterBlockSize,
                                                    UINT8 *OutputParameterBlock);

struct EFI_TCG2_PROTOCOL {
  EFI_PLACEHOLDER GetCapability;
  EFI_PLACEHOLDER GetEventLog;
  EFI_PLACEHOLDER HashLogExtendEvent;
  EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
  EFI_PLACEHOLDER GetActivePcrBanks;
  EFI_PLACEHOLDER SetActivePcrBanks;
  EFI_PLACEHOLDER GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 0x18, "Tcg2.SubmitCommand");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 0x38, "Tcg2 size");

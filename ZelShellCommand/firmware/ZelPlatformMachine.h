// The two things the reference platform learns from the machine it runs on:
// whether it is a virtual machine (the SMBIOS System Information's
// manufacturer), and what the TPM answered to TPM2_Clear. Freestanding and
// bounded: the tables and responses are read only within the sizes given.
#pragma once

#include "../platform/Smbios.h"
#include "ZelPlatformRules.h"

// True when the SMBIOS structure table (Length bytes) holds a System
// Information structure whose Manufacturer string is exactly Name.
bool ZelSmbiosManufacturerIs(CONST UINT8 *Table, UINTN Length, CONST CHAR8 *Name);

// TPM2_Clear(TPM_RH_LOCKOUT) with an empty password session: the clear that
// still works once the firmware has given up the platform hierarchy.
#define ZEL_TPM_CLEAR_COMMAND_SIZE 27U
VOID ZelTpmClearCommand(UINT8 (&Command)[ZEL_TPM_CLEAR_COMMAND_SIZE]);

// What a TPM2_Clear response (Size bytes) means: cleared on TPM_RC_SUCCESS,
// refused on an authorisation, lockout or disabled answer, failed otherwise.
ZEL_TPM_CLEAR_RESULT ZelTpmClearResult(CONST UINT8 *Response, UINTN Size);

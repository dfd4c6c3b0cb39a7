// Access to the non-volatile variable that carries the ZEL Data block between
// this driver and the platform firmware: the buffer size it needs, the read
// of the stored block and the write of a formed one.
#include "../ZelShellCommands.h"

CONST EFI_GUID gOobVbhTpmDataGuid = {
    0x2A8EC022, 0x11D0, 0x43BB, {0xA7, 0x18, 0xF0, 0x08, 0x22, 0x39, 0xD8, 0xD0}};
CONST CHAR16 mZelVariableName[] = u"OobVbhTpmData";

namespace {

EFI_RUNTIME_SERVICES *RuntimeServices(VOID) {
  return mSystemTable != nullptr ? mSystemTable->RuntimeServices : nullptr;
}

// The firmware services take the name as a plain pointer; they never write it.
CHAR16 *VariableName(VOID) {
  return const_cast<CHAR16 *>(mZelVariableName);
}

} // namespace

VOID ZelFindNvStorageSize(BOOLEAN *EfiSupported, UINTN *MaxDataSize) {
  OutputAscii("INFO: Find ZEL NV Storage Size {\n");
  if (EfiSupported == nullptr || MaxDataSize == nullptr) {
    ZelReportError("ERROR: Ptr NULL => BUG\n");
  } else {
    // The largest request formed is 68 bytes (feature discovery); one page
    // holds it and anything the firmware adds to it.
    *EfiSupported = TRUE;
    *MaxDataSize = ZEL_MAX_DATA_SIZE_PER_STORAGE;
    ZelShowSize("      ZEL NV Storage Size = ", (UINT32)*MaxDataSize);
  }
  OutputAscii("INFO: Find ZEL NV Storage Size }\n");
}

BOOLEAN ZelReadVariable(UINT8 *Buffer, UINTN *Size) {
  OutputAscii("INFO: Read ZEL Data from EFI Variable {\n");
  if (Buffer == nullptr || Size == nullptr) {
    OutputAscii("INFO: Read ZEL Data from EFI Variable } ERROR: Ptr NULL => BUG\n");
    return FALSE;
  }
  ZelShowSize("      Read EFI Variable: Buffer Size ", (UINT32)*Size);

  UINTN Capacity = *Size;
  EFI_RUNTIME_SERVICES *Services = RuntimeServices();
  EFI_STATUS Status = EFI_UNSUPPORTED;
  UINT32 Attributes = 0;
  if (Services != nullptr && Services->GetVariable != nullptr) {
    Status = Services->GetVariable(VariableName(), &gOobVbhTpmDataGuid, &Attributes, Size, Buffer);
  }
  BOOLEAN Success = (Status == EFI_SUCCESS);
  if (Success && *Size > Capacity) {
    // The service claims more bytes than the buffer holds: nothing beyond
    // the buffer may be read, so the read counts as failed.
    Status = EFI_BAD_BUFFER_SIZE;
    Success = FALSE;
  }
  ZelReportFact(ZelFactVariableStatus, (UINT32)Status);
  if (Success) {
    ZelReportFact(ZelFactVariableSize, (UINT32)*Size);
    ZelReportFact(ZelFactVariableAttrs, Attributes);
    ZelShowSize("      EFI Variable Read Success: ZEL Data Size = ", (UINT32)*Size);
    if (mZelConfigParams.Advanced) {
      HexDump(Buffer, *Size);
    }
  } else {
    *Size = 0;
    ZelReportError("      ERROR: EFI Variable read error, EFI Status ");
    ZelShowNumber((UINT32)Status, DWORD, TRUE);
    if (Status == EFI_BUFFER_TOO_SMALL) {
      OutputAscii(" -> Buffer too small => Increase buffer size");
    }
    OutputAscii("\n");
  }

  ZelShowClosingWithSize("INFO: Read ZEL Data from EFI Variable } ", Success, (UINT32)*Size);
  return Success;
}

BOOLEAN ZelWriteVariable(UINT8 *Buffer, UINTN *Size) {
  BOOLEAN Success = FALSE;
  OutputAscii("INFO: Write ZEL Data to EFI Variable {\n");
  if (Buffer == nullptr || Size == nullptr) {
    ZelReportError("      ERROR: Ptr NULL => BUG\n");
  } else {
    ZelShowSize("      Data Size ", (UINT32)*Size);
    if (*Size == 0) {
      ZelReportError("      ERROR: Data Size 0 => BUG\n");
    } else {
      if (mZelConfigParams.Advanced) {
        HexDump(Buffer, *Size);
      }
      ZelReportFactData(ZelFactRequest, (UINT32)*Size, nullptr, Buffer);
      EFI_RUNTIME_SERVICES *Services = RuntimeServices();
      EFI_STATUS Status = EFI_UNSUPPORTED;
      if (Services != nullptr && Services->SetVariable != nullptr) {
        Status = Services->SetVariable(VariableName(), &gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, *Size,
                                       Buffer);
      }
      Success = (Status == EFI_SUCCESS);
      if (!Success) {
        ZelReportError("      ERROR: EFI Variable write error, EFI Status ");
        ZelShowNumber((UINT32)Status, DWORD, TRUE);
        OutputAscii("\n");
      }
    }
  }
  ZelReportFact(ZelFactWritten, Success);
  ZelShowClosing("INFO: Write ZEL Data to EFI Variable } ", Success);
  return Success;
}

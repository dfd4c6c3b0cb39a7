// The two flows between the run sequence and the request variable: reading
// the stored ZEL Data (and analyzing it for -s), and forming a task request
// and writing it (for -t). Each flow lends a local copy of the block
// buffer's capacity to the steps it calls, so the storage slot itself never
// changes and every step starts from the full capacity.
#include "../ZelShellCommands.h"

namespace {

VOID PrintReadFlowName(BOOLEAN Analyze) {
  OutputAscii("INFO: Read ZEL NV Storage");
  if (Analyze) {
    OutputAscii(" and Analyze ZEL Task Status");
  }
}

} // namespace

BOOLEAN ZelReadNvStorageAndAnalyze(BOOLEAN Analyze, BOOLEAN Supported, UINT8 *Buffer, UINTN Size) {
  PrintReadFlowName(Analyze);
  OutputAscii(" {\n");

  UINTN Count = Size;
  BOOLEAN Read = FALSE;
  if (Buffer == nullptr || Size == 0) {
    ZelReportError("ERROR: Ptr NULL or Buffer Size 0 => BUG\n");
  } else if (!Supported) {
    ZelReportWarning("      WARNING: EFI Storage not supported\n");
  } else {
    Read = ZelReadVariable(Buffer, &Count);
  }

  BOOLEAN Success = FALSE;
  if (!Read) {
    ZelReportWarning("      WARNING: ZEL In-Band support may not be available\n");
  } else if (Analyze) {
    OutputAscii("      Analyze EFI Storage data ->\n");
    Success = ZelAnalyzeData(Buffer, Count);
  } else {
    Success = TRUE;
  }

  ZelReportFact(ZelFactReadFlow, Success);
  PrintReadFlowName(Analyze);
  OutputAscii(Success ? " } Success\n" : " } ERROR\n");
  return Success;
}

BOOLEAN ZelInitiateTask(BOOLEAN Supported, UINT8 *Buffer, UINTN Size) {
  OutputAscii("INFO: Initiate ZEL Task { Task# ");
  ZelShowNumber((UINT8)mZelConfigParams.Task, BYTE, TRUE);
  OutputAscii("\n");

  UINTN Count = Size;
  BOOLEAN Success = FALSE;
  if (Buffer == nullptr || Size == 0) {
    ZelReportError("      ERROR: Ptr NULL or Buffer Size 0 => BUG\n");
  } else if (!Supported) {
    ZelReportWarning("      EFI Storage not supported => WARNING\n");
  } else if (ZelFormTaskData(Buffer, &Count)) {
    if (Count > Size) {
      // Only bytes inside the block buffer may be written to the variable.
      ZelReportError("      ERROR: ZEL Data Size larger than buffer => BUG\n");
    } else {
      OutputAscii("      Write ZEL Data to NV Storage ->\n");
      Success = ZelWriteVariable(Buffer, &Count);
    }
  }

  ZelShowClosing("INFO: Initiate ZEL Task } ", Success);
  return Success;
}

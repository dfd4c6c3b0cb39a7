// Block validation and record lookup. (Placeholder until built.)
#include "../ZelShellCommands.h"

BOOLEAN ZelAnalyzeData(CONST UINT8 *Data, UINTN DataSize) {
  (void)Data;
  (void)DataSize;
  return FALSE;
}

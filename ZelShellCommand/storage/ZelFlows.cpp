// Read-and-analyze and initiate-task flows. (Placeholder until built.)
#include "../ZelShellCommands.h"

BOOLEAN ZelReadNvStorageAndAnalyze(BOOLEAN Analyze, BOOLEAN Supported, UINT8 *Buffer, UINTN Size) {
  (void)Analyze;
  (void)Supported;
  (void)Buffer;
  (void)Size;
  return FALSE;
}
BOOLEAN ZelInitiateTask(BOOLEAN Supported, UINT8 *Buffer, UINTN Size) {
  (void)Supported;
  (void)Buffer;
  (void)Size;
  return FALSE;
}

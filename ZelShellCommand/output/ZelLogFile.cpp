// The log file. (Placeholder until built.)
#include "../ZelShellCommands.h"

ZEL_LOG_STATE mZelLog;

VOID LogInitialize(VOID) {
  FillBytes(&mZelLog, sizeof(mZelLog), 0);
  mZelLog.LogParametersRoom = ZEL_LOG_PARAMETERS_USED;
}
BOOLEAN LogFlush(VOID) {
  mZelLog.LogBufferUsed = 0;
  return TRUE;
}
BOOLEAN LogFinish(VOID) {
  return FALSE;
}
BOOLEAN LogFreeBuffer(VOID) {
  return TRUE;
}
BOOLEAN LogAllocateBuffer(VOID) { return FALSE; }
BOOLEAN LogGenerateFileName(CONST CHAR16 *CommandName) {
  (void)CommandName;
  return FALSE;
}
BOOLEAN LogOpenFile(VOID) { return FALSE; }

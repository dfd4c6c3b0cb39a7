// Forming a task request. (Placeholder until built.)
#include "../ZelShellCommands.h"

CONST UINT8 mSupportedTaskList[ZEL_SUPPORTED_TASK_COUNT] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x0C,
                                                            0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x17, 0x19, 0x1A};
CONST ZEL_TASK_RECORD mTaskRecordTable[ZEL_TASK_RECORD_COUNT] = {
    {0x01, 0x02, 36}, {0x17, 0x04, 8}, {0x19, 0x06, 5}, {0x1A, 0x07, 6}};

BOOLEAN ZelFormTaskData(UINT8 *Buffer, UINTN *Size) {
  (void)Buffer;
  (void)Size;
  return FALSE;
}
UINT8 ZelCalculateSum8(CONST UINT8 *Data, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Data != nullptr && Index < Length; Index++) {
    Sum = (UINT8)(Sum + Data[Index]);
  }
  return Sum;
}

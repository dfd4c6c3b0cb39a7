// Forming a task request: the ZEL Header, at most one Additional Information
// record behind it and the checksum over the whole block, built from the
// task, operation and data that the command line asked for.
#include "../ZelShellCommands.h"

constexpr UINT8 mSupportedTaskList[ZEL_SUPPORTED_TASK_COUNT] = {
    0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x17, 0x19, 0x1A};
constexpr ZEL_TASK_RECORD mTaskRecordTable[ZEL_TASK_RECORD_COUNT] = {
    {0x01, ZEL_ID_FEATURE_DISCOVERY, sizeof(ZEL_FEATURE_DISCOVERY_INFO)},
    {0x17, ZEL_ID_GNQ_XRGNQ_HANDLER, sizeof(ZEL_GNQ_XRGNQ_HANDLER_INFO)},
    {0x19, ZEL_ID_KRM_HANDLER, sizeof(ZEL_KRM_HANDLER_INFO)},
    {0x1A, ZEL_ID_QRN_HANDLER, sizeof(ZEL_QRN_HANDLER_INFO)}};

namespace {

// Both tables list the catalogue's tasks, in its order: every task, and
// every task that carries a record with that record.
constexpr BOOLEAN TablesMatchCatalogue() {
  if (ZEL_SUPPORTED_TASK_COUNT != ZEL_TASK_CATALOGUE_COUNT) {
    return FALSE;
  }
  UINT32 Row = 0;
  for (UINT32 Index = 0; Index < ZEL_TASK_CATALOGUE_COUNT; Index++) {
    CONST ZEL_TASK &Task = kZelTaskCatalogue[Index];
    if (mSupportedTaskList[Index] != Task.Number) {
      return FALSE;
    }
    if (Task.Identifier == 0) {
      continue;
    }
    if (Row >= ZEL_TASK_RECORD_COUNT || mTaskRecordTable[Row].Task != Task.Number ||
        mTaskRecordTable[Row].Identifier != Task.Identifier ||
        mTaskRecordTable[Row].Length != Task.RecordLength) {
      return FALSE;
    }
    Row++;
  }
  return Row == ZEL_TASK_RECORD_COUNT;
}
static_assert(TablesMatchCatalogue(),
              "mSupportedTaskList or mTaskRecordTable differs from the task catalogue");

CONST UINTN kRecordOffset = sizeof(ZEL_HEADER);

// One operation of a handler record: the request bits it sets in the
// Attribute, and whether it carries the key ID bit count in the record.
struct ZEL_RECORD_OPERATION {
  UINT16 RequestBits;
  BOOLEAN TakesKeyIdBits;
};

// The operations, held to the catalogue's: the same count, request bits and
// need of the key ID bit count.
template <UINTN N>
constexpr BOOLEAN OperationsMatch(CONST ZEL_RECORD_OPERATION (&Operations)[N], UINT8 TaskNumber) {
  UINT32 Row = ZelTaskIndex(TaskNumber);
  if (Row >= ZEL_TASK_CATALOGUE_COUNT || kZelTaskCatalogue[Row].OperationCount != N) {
    return FALSE;
  }
  CONST ZEL_TASK &Task = kZelTaskCatalogue[Row];
  for (UINTN Index = 0; Index < N; Index++) {
    if (Operations[Index].RequestBits != Task.Operations[Index].RequestBits ||
        Operations[Index].TakesKeyIdBits != Task.Operations[Index].NeedsData) {
      return FALSE;
    }
  }
  return TRUE;
}

// Everything in which the record formers differ. The operation number is the
// index into Operations; a record without operations has OperationCount 0 and
// no OperationError.
struct ZEL_RECORD_FORMER {
  CONST CHAR8 *OpeningLine;
  UINT8 Task;
  UINT8 Identifier;
  UINT16 Length;
  CONST CHAR8 *OperationError;
  CONST ZEL_RECORD_OPERATION *Operations;
  UINT8 OperationCount;
};

// GNQ/XRGNQ: bit 0 Enable GNQ, bit 1 Disable GNQ, bit 2 Enable XRGNQ, bit 3
// Disable XRGNQ. Key Programming (bit 4) is never requested from here.
constexpr ZEL_RECORD_OPERATION kGnqXrgnqOperations[] = {
    {0x0002, FALSE}, // 0x00 Disable GNQ only
    {0x0008, FALSE}, // 0x01 Disable XRGNQ only
    {0x000A, FALSE}, // 0x02 Disable both GNQ and XRGNQ
    {0x0001, FALSE}, // 0x03 Enable GNQ only
    {0x0004, FALSE}, // 0x04 Enable XRGNQ only
    {0x0005, FALSE}, // 0x05 Enable both GNQ and XRGNQ
};

// KRM: bit 0 Provision, bit 1 UnProvision, bit 2 Lock.
constexpr ZEL_RECORD_OPERATION kKrmOperations[] = {
    {0x0002, FALSE}, // 0x00 UnProvision KRM
    {0x0001, FALSE}, // 0x01 Provision KRM
    {0x0004, FALSE}, // 0x02 Lock KRM
};

// QRN: bit 0 Enable, bit 1 Disable, bit 4 Set #of Key ID Bits.
constexpr ZEL_RECORD_OPERATION kQrnOperations[] = {
    {0x0002, FALSE}, // 0x00 Disable QRN
    {0x0001, FALSE}, // 0x01 Enable QRN
    {0x0010, TRUE},  // 0x02 Set #of Key ID Bits for QRN
    {0x0011, TRUE},  // 0x03 Set #of Key ID Bits and Enable QRN
};

static_assert(OperationsMatch(kGnqXrgnqOperations, ZEL_TASK_GNQ_XRGNQ_HANDLER), "GNQ/XRGNQ operations");
static_assert(OperationsMatch(kKrmOperations, ZEL_TASK_KRM_HANDLER), "KRM operations");
static_assert(OperationsMatch(kQrnOperations, ZEL_TASK_QRN_HANDLER), "QRN operations");

constexpr ZEL_RECORD_FORMER kFeatureDiscoveryFormer = {
    "INFO: Form Additional Information { Feature Support Discovery Task# ",
    ZEL_TASK_FEATURE_DISCOVERY,
    ZEL_ID_FEATURE_DISCOVERY,
    sizeof(ZEL_FEATURE_DISCOVERY_INFO),
    nullptr,
    nullptr,
    0};
constexpr ZEL_RECORD_FORMER kGnqXrgnqFormer = {"INFO: Form Additional Information { GNQ/XRGNQ Handler Task# ",
                                               ZEL_TASK_GNQ_XRGNQ_HANDLER,
                                               ZEL_ID_GNQ_XRGNQ_HANDLER,
                                               sizeof(ZEL_GNQ_XRGNQ_HANDLER_INFO),
                                               "      ERROR: GNQ/XRGNQ Operation not valid\n",
                                               kGnqXrgnqOperations,
                                               ZelCountOf(kGnqXrgnqOperations)};
constexpr ZEL_RECORD_FORMER kKrmFormer = {"INFO: Form Additional Information { KRM Handler Task# ",
                                          ZEL_TASK_KRM_HANDLER,
                                          ZEL_ID_KRM_HANDLER,
                                          sizeof(ZEL_KRM_HANDLER_INFO),
                                          "      ERROR: KRM Operation not valid\n",
                                          kKrmOperations,
                                          ZelCountOf(kKrmOperations)};
constexpr ZEL_RECORD_FORMER kQrnFormer = {"INFO: Form Additional Information { QRN Handler Task# ",
                                          ZEL_TASK_QRN_HANDLER,
                                          ZEL_ID_QRN_HANDLER,
                                          sizeof(ZEL_QRN_HANDLER_INFO),
                                          "      ERROR: QRN Operation not valid\n",
                                          kQrnOperations,
                                          ZelCountOf(kQrnOperations)};

// Each former's opening line names its task and its record is the
// catalogue's.
constexpr BOOLEAN FormerMatchesCatalogue(CONST ZEL_RECORD_FORMER &Former) {
  UINT32 Row = ZelTaskIndex(Former.Task);
  if (Row >= ZEL_TASK_CATALOGUE_COUNT) {
    return FALSE;
  }
  CONST ZEL_TASK &Task = kZelTaskCatalogue[Row];
  return ZelTextHolds(Former.OpeningLine, Task.Name, " Task# ") && Former.Identifier == Task.Identifier &&
         Former.Length == Task.RecordLength && Former.OperationCount == Task.OperationCount;
}
static_assert(FormerMatchesCatalogue(kFeatureDiscoveryFormer), "Feature Support Discovery former");
static_assert(FormerMatchesCatalogue(kGnqXrgnqFormer), "GNQ/XRGNQ former");
static_assert(FormerMatchesCatalogue(kKrmFormer), "KRM former");
static_assert(FormerMatchesCatalogue(kQrnFormer), "QRN former");

VOID PutWord(UINT8 *At, UINT16 Value) {
  At[0] = (UINT8)Value;
  At[1] = (UINT8)(Value >> 8);
}

VOID PutDword(UINT8 *At, UINT32 Value) {
  PutWord(At, (UINT16)Value);
  PutWord(At + 2, (UINT16)(Value >> 16));
}

UINT16 GetWord(CONST UINT8 *At) {
  return (UINT16)(At[0] | ((UINT16)At[1] << 8));
}

UINT32 GetDword(CONST UINT8 *At) {
  return (UINT32)GetWord(At) | ((UINT32)GetWord(At + 2) << 16);
}

// "<Text>0x%02x\n" with the value shown as BYTE.
VOID ShowByteLine(CONST CHAR8 *Text, UINT8 Value) {
  OutputAscii(Text);
  ZelShowNumber(Value, BYTE, TRUE);
  OutputAscii("\n");
}

// Before, First, Between, Second and After: an error line with two sizes,
// each shown as DWORD with the 0x prefix.
VOID ShowTwoSizes(CONST CHAR8 *Before, UINT32 First, CONST CHAR8 *Between, UINT32 Second,
                  CONST CHAR8 *After) {
  ZelReportError(Before);
  ZelShowNumber(First, DWORD, TRUE);
  ZelShowFieldAscii(Between, Second, DWORD);
  OutputAscii(After);
}

// The checks and the writing of one record; the caller prints the opening
// and closing lines.
BOOLEAN FormRecordBody(CONST ZEL_RECORD_FORMER *Former, UINT8 *Buffer, UINTN DataSize, UINT8 Operation,
                       UINT8 KeyIdBits) {
  UINT32 RequiredSize = (UINT32)(kRecordOffset + Former->Length);
  if (Buffer == nullptr) {
    ZelReportError("      ERROR: Ptr NULL => BUG\n");
    return FALSE;
  }
  if (DataSize != RequiredSize) {
    ShowTwoSizes("      ERROR: Supplied size (", (UINT32)DataSize, "bytes) Not valid, Required Size (",
                 RequiredSize, " bytes)\n");
    return FALSE;
  }
  UINT16 TotalLength = GetWord(Buffer + offsetof(ZEL_HEADER, TotalLength));
  if (TotalLength != RequiredSize) {
    ShowTwoSizes("      ERROR: Supplied Size (", RequiredSize, "bytes) Not match Total Size (", TotalLength,
                 " bytes) in ZEL Header\n");
    return FALSE;
  }

  UINT16 Attribute = ZEL_ATTR_INFO_VALID;
  BOOLEAN StoreKeyIdBits = FALSE;
  if (Former->OperationError != nullptr) {
    if (Operation >= Former->OperationCount) {
      ZelReportError(Former->OperationError);
      return FALSE;
    }
    Attribute = (UINT16)(Attribute | Former->Operations[Operation].RequestBits);
    StoreKeyIdBits = Former->Operations[Operation].TakesKeyIdBits;
  }

  UINT8 *Record = Buffer + kRecordOffset;
  FillBytes(Record, Former->Length, 0);
  Record[offsetof(ZEL_ADDITIONAL_INFO, Identifier)] = Former->Identifier;
  PutWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Length), Former->Length);
  PutWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Attribute), Attribute);
  if (StoreKeyIdBits) {
    Record[offsetof(ZEL_QRN_HANDLER_INFO, QrnKeyIdBits)] = KeyIdBits;
  }
  return TRUE;
}

BOOLEAN FormRecord(CONST ZEL_RECORD_FORMER *Former, UINT8 *Buffer, UINTN DataSize, UINT8 Operation,
                   UINT8 KeyIdBits) {
  ShowByteLine(Former->OpeningLine, Former->Task);
  BOOLEAN Result = FormRecordBody(Former, Buffer, DataSize, Operation, KeyIdBits);
  ZelShowClosing("INFO: Form Additional Information } ", Result);
  return Result;
}

// Everything of ZelFormTaskData after the task's size is known; the caller
// prints the closing line.
BOOLEAN FormBlock(UINT8 *Buffer, UINTN Capacity, UINT8 Task, UINTN DataSize) {
  if (DataSize > Capacity) {
    ShowTwoSizes("      ERROR: Supplied buffer size  ", (UINT32)Capacity, " bytes,  < Required Size ",
                 (UINT32)DataSize, " bytes\n");
    return FALSE;
  }
  if (DataSize == 0) {
    ZelReportError("      ERROR: ZEL Data Size 0 => BUG\n");
    return FALSE;
  }

  UINT16 TotalLength = (UINT16)DataSize;
  ZelFormHeader(Buffer, TotalLength, Task);

  UINT8 Operation = (UINT8)mZelConfigParams.Info;
  BOOLEAN Formed = TRUE;
  switch (Task) {
  case ZEL_TASK_FEATURE_DISCOVERY:
    Formed = ZelFormFeatureDiscoveryInfo(Buffer, DataSize);
    break;
  case ZEL_TASK_GNQ_XRGNQ_HANDLER:
    Formed = ZelFormGnqXrgnqHandlerInfo(Buffer, DataSize, Operation);
    break;
  case ZEL_TASK_KRM_HANDLER:
    Formed = ZelFormKrmHandlerInfo(Buffer, DataSize, Operation);
    break;
  case ZEL_TASK_QRN_HANDLER:
    Formed = ZelFormQrnHandlerInfo(Buffer, DataSize, Operation, (UINT8)mZelConfigParams.Data);
    break;
  default:
    break;
  }
  if (!Formed) {
    return FALSE;
  }

  if (mZelConfigParams.Advanced) {
    UINT8 *State = Buffer + offsetof(ZEL_HEADER, State);
    PutDword(State, GetDword(State) | ZEL_STATE_ADVANCED);
  }

  // The checksum byte makes the 8-bit sum of the whole block 0.
  UINT8 *Checksum = Buffer + offsetof(ZEL_HEADER, Checksum);
  *Checksum = 0;
  *Checksum = (UINT8)(0U - ZelCalculateSum8(Buffer, TotalLength));

  OutputAscii("      ZEL Task Data Formed: Size ");
  ZelShowNumber(TotalLength, WORD, TRUE);
  OutputAscii(" bytes\n");
  if (mZelConfigParams.Advanced) {
    HexDump(Buffer, TotalLength);
  }
  return TRUE;
}

} // namespace

BOOLEAN ZelFormTaskData(UINT8 *Buffer, UINTN *Size) {
  UINT8 Task = (UINT8)mZelConfigParams.Task;
  ShowByteLine("INFO: Form ZEL Task Data { Task# ", Task);

  UINTN DataSize = 0;
  BOOLEAN Result = FALSE;
  if (Buffer == nullptr || Size == nullptr) {
    ZelReportError("      ERROR: Ptr NULL => BUG\n");
  } else if (ZelFindTaskDataSize(Task, &DataSize)) {
    Result = FormBlock(Buffer, *Size, Task, DataSize);
    if (Result) {
      *Size = DataSize;
    }
  }

  ZelShowClosingWithSize("INFO: Form ZEL Task Data } ", Result, (UINT32)DataSize);
  return Result;
}

BOOLEAN ZelFindTaskDataSize(UINT8 Task, UINTN *DataSize) {
  ShowByteLine("INFO: Find ZEL Task Data Size { Task# ", Task);

  UINTN Size = 0;
  BOOLEAN Result = FALSE;
  for (UINT32 Index = 0; Index < ZEL_SUPPORTED_TASK_COUNT; Index++) {
    if (mSupportedTaskList[Index] == Task) {
      Result = TRUE;
      break;
    }
  }
  if (!Result) {
    ZelReportError("      ERROR: Requested ZEL Task not supported\n");
  } else {
    Size = sizeof(ZEL_HEADER);
    for (UINT32 Index = 0; Index < ZEL_TASK_RECORD_COUNT; Index++) {
      if (mTaskRecordTable[Index].Task == Task) {
        Size += mTaskRecordTable[Index].Length;
        break;
      }
    }
  }
  if (DataSize != nullptr) {
    *DataSize = Size;
  } else {
    ZelReportError("      ERROR: Ptr NULL => BUG\n");
    Result = FALSE;
  }

  ZelShowClosingWithSize("INFO: Find ZEL Task Data Size } ", Result, (UINT32)Size);
  return Result;
}

VOID ZelFormHeader(UINT8 *Buffer, UINT16 TotalLength, UINT8 Task) {
  ShowByteLine("INFO: Form ZEL Header { Task# ", Task);
  if (Buffer == nullptr) {
    ZelReportError("      ERROR: Ptr NULL => BUG\n");
    OutputAscii("INFO: Form ZEL Header } ERROR\n");
    return;
  }
  FillBytes(Buffer, TotalLength, 0);
  PutDword(Buffer + offsetof(ZEL_HEADER, Signature), ZEL_SIGNATURE);
  PutWord(Buffer + offsetof(ZEL_HEADER, TotalLength), TotalLength);
  PutWord(Buffer + offsetof(ZEL_HEADER, HeaderLength), (UINT16)sizeof(ZEL_HEADER));
  Buffer[offsetof(ZEL_HEADER, Version)] = ZEL_HEADER_VERSION;
  Buffer[offsetof(ZEL_HEADER, Task)] = Task;
  Buffer[offsetof(ZEL_HEADER, Status)] = ZEL_HEADER_STATUS_REQUEST;
  OutputAscii("INFO: Form ZEL Header } Success\n");
}

BOOLEAN ZelFormFeatureDiscoveryInfo(UINT8 *Buffer, UINTN DataSize) {
  return FormRecord(&kFeatureDiscoveryFormer, Buffer, DataSize, 0, 0);
}

BOOLEAN ZelFormGnqXrgnqHandlerInfo(UINT8 *Buffer, UINTN DataSize, UINT8 Operation) {
  return FormRecord(&kGnqXrgnqFormer, Buffer, DataSize, Operation, 0);
}

BOOLEAN ZelFormKrmHandlerInfo(UINT8 *Buffer, UINTN DataSize, UINT8 Operation) {
  return FormRecord(&kKrmFormer, Buffer, DataSize, Operation, 0);
}

BOOLEAN ZelFormQrnHandlerInfo(UINT8 *Buffer, UINTN DataSize, UINT8 Operation, UINT8 KeyIdBits) {
  return FormRecord(&kQrnFormer, Buffer, DataSize, Operation, KeyIdBits);
}

UINT8 ZelCalculateSum8(CONST UINT8 *Data, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Data != nullptr && Index < Length; Index++) {
    Sum = (UINT8)(Sum + Data[Index]);
  }
  return Sum;
}

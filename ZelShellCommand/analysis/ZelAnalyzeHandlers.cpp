// Handler record decoders (GNQ/XRGNQ, KRM, QRN) and their status tables. The
// three records share one shape: a head whose Attribute carries the request
// bits and the firmware's initiation and completion status codes, and for
// two of them a payload. One decoder walks a descriptor per record type.
// The head lines that every record shares (ZelShowRecordHead) live here too.
// The record is untrusted: it is read only through the bounded block reads,
// so payload bytes beyond a short record, or beyond the data, show as 0.
#include "../ZelShellCommands.h"

// Each row pairs a status code with its text, and the text carries its own line end, which
// PrintStatusLine relies on. With the size spelled out, an extra row fails to compile, while a
// missing one leaves a zeroed row whose null Message HasStatusRow passes over.
CONST ZEL_STATUS_MESSAGE mGnqXrgnqInitiationStatusTable[8] = {
    {0x00, "Task initiated\n"},
    {0x01, "No task requested\n"},
    {0x02, "Invalid task\n"},
    {0x03, "GNQ not supported\n"},
    {0x04, "XRGNQ not supported\n"},
    {0x05, "GNQ already in requested state\n"},
    {0x06, "XRGNQ already in requested state\n"},
    {0x07, "Key Programming not supported\n"},
};

// The same code means different things per table: 0x02 is "GNQ Enable error" here but "Invalid
// task" among the initiation codes. A descriptor must therefore pair each table with its own label
// and count.
CONST ZEL_STATUS_MESSAGE mGnqXrgnqCompletionStatusTable[6] = {
    {0x00, "Task successful\n"},   {0x01, "Task not initiated\n"}, {0x02, "GNQ Enable error\n"},
    {0x03, "GNQ Disable error\n"}, {0x04, "XRGNQ Enable error\n"}, {0x05, "XRGNQ Disable error\n"},
};

CONST ZEL_STATUS_MESSAGE mKrmInitiationStatusTable[8] = {
    {0x00, "Task initiated\n"},
    {0x01, "No task requested\n"},
    {0x02, "Invalid task\n"},
    {0x03, "KRM not supported\n"},
    {0x04, "KRM not yet provisioned\n"},
    {0x05, "KRM already provisioned\n"},
    {0x06, "KRM already unprovisioned\n"},
    {0x07, "KRM already locked\n"},
};

CONST ZEL_STATUS_MESSAGE mKrmCompletionStatusTable[5] = {
    {0x00, "Task successful\n"},       {0x01, "Task not initiated\n"}, {0x02, "KRM Provision error\n"},
    {0x03, "KRM UnProvision error\n"}, {0x04, "KRM Lock error\n"},
};

// The codes run up to 0x0A, so the initiation code taken from Attribute must be at least four bits
// wide for the last rows to be reached.
CONST ZEL_STATUS_MESSAGE mQrnInitiationStatusTable[11] = {
    {0x00, "Task initiated\n"},
    {0x01, "No task requested\n"},
    {0x02, "Invalid task\n"},
    {0x03, "Task not supported\n"},
    {0x04, "QRN not supported\n"},
    {0x05, "Invalid Key ID Bits for QRN\n"},
    {0x06, "Set Key ID Bits not allowed (QRN not enabled)\n"},
    {0x07, "QRN already enabled\n"},
    {0x08, "QRN already enabled and Key ID Bits same\n"},
    {0x09, "QRN already disabled\n"},
    {0x0A, "QRN Key ID Bits same\n"},
};

CONST ZEL_STATUS_MESSAGE mQrnCompletionStatusTable[5] = {
    {0x00, "Task successful\n"},   {0x01, "Task not initiated\n"},        {0x02, "QRN Enable error\n"},
    {0x03, "QRN Disable error\n"}, {0x04, "QRN Set Key ID Bits error\n"},
};

namespace {

// Works only on a true array in scope. Given a pointer, it would divide the pointer's size by the
// element's size and yield a wrong count.
#define ZEL_COUNT_OF(Array) ((UINT32)(sizeof(Array) / sizeof((Array)[0])))

// The first Implementation Major Version whose GNQ/XRGNQ Handler record
// carries status codes.
CONST UINT8 kGnqStatusMajorVersion = 0x02;

// Bit is a mask into the record's Attribute, not a bit number. Label includes the leading blanks
// that line up the answers within one record type.
struct ZEL_REQUEST_LINE {
  CONST CHAR8 *Label;
  UINT16 Bit;
};

// Offset counts from the start of the record, not from the end of its head. A Width of WORD reads
// two bytes; any other value is read as a single byte.
struct ZEL_PAYLOAD_LINE {
  CONST CHAR8 *Label;
  UINT8 Offset;
  UINT8 Width;
};

// Decides whether the payload depends on the head check. The Information Valid bit and the
// performed flag play no part in it.
enum ZEL_PAYLOAD_WHEN : UINT8 {
  ZelPayloadNever,
  ZelPayloadAlways,
  ZelPayloadWhenHeadRight, // only when Identifier and Length are the record type's
};

// Holds what differs between the record types, so AnalyzeHandlerInfo needs no branch on the task.
// The instances are filled by position: a new or moved field must be changed in all of them, and
// swapping two neighbours of the same type would still compile.
struct ZEL_HANDLER_DESCRIPTOR {
  CONST CHAR8 *Name;
  UINT8 Task;
  UINT8 Identifier;
  UINT16 Length;
  CONST ZEL_REQUEST_LINE *RequestLines;
  UINT32 RequestLineCount;
  // When TRUE, both status lines are left out for an Implementation Major Version below 2; the
  // request lines are still printed.
  BOOLEAN StatusNeedsMajorVersion2;
  CONST CHAR8 *InitiationLabel;
  CONST ZEL_STATUS_MESSAGE *InitiationTable;
  UINT32 InitiationCount;
  CONST CHAR8 *CompletionLabel;
  CONST ZEL_STATUS_MESSAGE *CompletionTable;
  UINT32 CompletionCount;
  // When TRUE, the completion code is decoded only if Attribute has its completion-valid bit set;
  // otherwise the line reads "Not Valid".
  BOOLEAN CompletionNeedsValidBit;
  // May be null only together with a PayloadLineCount of 0, because the print loop is guarded by
  // the count alone.
  CONST ZEL_PAYLOAD_LINE *PayloadLines;
  UINT32 PayloadLineCount;
  ZEL_PAYLOAD_WHEN PayloadWhen;
};

constexpr ZEL_REQUEST_LINE kGnqXrgnqRequestLines[] = {
    {"                          Enable GNQ Requested? ", 0x0001},
    {"                         Disable GNQ Requested? ", 0x0002},
    {"                        Enable XRGNQ Requested? ", 0x0004},
    {"                       Disable XRGNQ Requested? ", 0x0008},
    {"                     Key Programming Requested? ", 0x0010},
};

constexpr ZEL_REQUEST_LINE kKrmRequestLines[] = {
    {"                         KRM Provision Requested? ", 0x0001},
    {"                       KRM UnProvision Requested? ", 0x0002},
    {"                              KRM Lock Requested? ", 0x0004},
};

// The bits are not contiguous: 0x0002 is followed by 0x0010. That is why each line carries its own
// mask instead of deriving it from its index.
constexpr ZEL_REQUEST_LINE kQrnRequestLines[] = {
    {"                            QRN Enable Requested? ", 0x0001},
    {"                           QRN Disable Requested? ", 0x0002},
    {"               QRN Set #of Key ID Bits Requested? ", 0x0010},
};

// The payload begins at 0x05, directly after the head: Identifier at 0x00, Length at 0x01-0x02 and
// Attribute at 0x03-0x04.
constexpr ZEL_PAYLOAD_LINE kGnqXrgnqPayloadLines[] = {
    {"      Offset 0x05-0x06, Max #of XRGNQ Keys Available: ", 0x05, WORD},
    {"      Offset      0x07, Max #of Bits available for XRGNQ KeyID: ", 0x07, BYTE},
};

constexpr ZEL_PAYLOAD_LINE kQrnPayloadLines[] = {
    {"      Offset      0x05, QRN #of Key ID Bits: ", 0x05, BYTE},
};

// The only descriptor that ties its status lines to the major version, decodes the completion code
// without a valid bit, and shows its payload even when the Identifier or Length is wrong.
constexpr ZEL_HANDLER_DESCRIPTOR kGnqXrgnqHandler = {
    kZelTaskCatalogue[ZelTaskIndex(ZEL_TASK_GNQ_XRGNQ_HANDLER)].Name,
    ZEL_TASK_GNQ_XRGNQ_HANDLER,
    ZEL_ID_GNQ_XRGNQ_HANDLER,
    (UINT16)sizeof(ZEL_GNQ_XRGNQ_HANDLER_INFO),
    kGnqXrgnqRequestLines,
    ZEL_COUNT_OF(kGnqXrgnqRequestLines),
    TRUE,
    "            GNQ/XRGNQ Task Initiation Status: ",
    mGnqXrgnqInitiationStatusTable,
    ZEL_COUNT_OF(mGnqXrgnqInitiationStatusTable),
    "            GNQ/XRGNQ Task Completion Status: ",
    mGnqXrgnqCompletionStatusTable,
    ZEL_COUNT_OF(mGnqXrgnqCompletionStatusTable),
    FALSE,
    kGnqXrgnqPayloadLines,
    ZEL_COUNT_OF(kGnqXrgnqPayloadLines),
    ZelPayloadAlways,
};

// This record has no payload lines, hence the null table, the zero count and ZelPayloadNever.
constexpr ZEL_HANDLER_DESCRIPTOR kKrmHandler = {
    kZelTaskCatalogue[ZelTaskIndex(ZEL_TASK_KRM_HANDLER)].Name,
    ZEL_TASK_KRM_HANDLER,
    ZEL_ID_KRM_HANDLER,
    (UINT16)sizeof(ZEL_KRM_HANDLER_INFO),
    kKrmRequestLines,
    ZEL_COUNT_OF(kKrmRequestLines),
    FALSE,
    "                      KRM Task Initiation Status: ",
    mKrmInitiationStatusTable,
    ZEL_COUNT_OF(mKrmInitiationStatusTable),
    "                      KRM Task Completion Status: ",
    mKrmCompletionStatusTable,
    ZEL_COUNT_OF(mKrmCompletionStatusTable),
    TRUE,
    nullptr,
    0,
    ZelPayloadNever,
};

constexpr ZEL_HANDLER_DESCRIPTOR kQrnHandler = {
    kZelTaskCatalogue[ZelTaskIndex(ZEL_TASK_QRN_HANDLER)].Name,
    ZEL_TASK_QRN_HANDLER,
    ZEL_ID_QRN_HANDLER,
    (UINT16)sizeof(ZEL_QRN_HANDLER_INFO),
    kQrnRequestLines,
    ZEL_COUNT_OF(kQrnRequestLines),
    FALSE,
    "                      QRN Task Initiation Status: ",
    mQrnInitiationStatusTable,
    ZEL_COUNT_OF(mQrnInitiationStatusTable),
    "                      QRN Task Completion Status: ",
    mQrnCompletionStatusTable,
    ZEL_COUNT_OF(mQrnCompletionStatusTable),
    TRUE,
    kQrnPayloadLines,
    ZEL_COUNT_OF(kQrnPayloadLines),
    ZelPayloadWhenHeadRight,
};

// A descriptor's record and request lines are the catalogue's: the same
// Identifier and Length, and one "<Label> Requested? " line per request bit
// in the catalogue's order.
constexpr BOOLEAN HandlerMatchesCatalogue(CONST ZEL_HANDLER_DESCRIPTOR &Handler) {
  UINT32 Row = ZelTaskIndex(Handler.Task);
  // Checked before the catalogue is indexed, so a task number without a row gives FALSE instead of
  // an access past the table.
  if (Row >= ZEL_TASK_CATALOGUE_COUNT) {
    return FALSE;
  }
  CONST ZEL_TASK &Task = kZelTaskCatalogue[Row];
  // The request counts must agree before the loop below, which uses one index for both the
  // descriptor's lines and the catalogue's requests.
  if (Handler.Identifier != Task.Identifier || Handler.Length != Task.RecordLength ||
      Handler.RequestLineCount != Task.RequestCount) {
    return FALSE;
  }
  for (UINT32 Index = 0; Index < Handler.RequestLineCount; Index++) {
    CONST ZEL_REQUEST_LINE &Line = Handler.RequestLines[Index];
    if (Line.Bit != Task.Requests[Index].Bit ||
        !ZelTextHolds(Line.Label, Task.Requests[Index].Label, " Requested? ")) {
      return FALSE;
    }
  }
  return TRUE;
}
// A mismatch with the catalogue stops the build. The status tables, payload lines and flags are
// not covered, so changes to those need checking by hand.
static_assert(HandlerMatchesCatalogue(kGnqXrgnqHandler), "GNQ/XRGNQ Handler decoder");
static_assert(HandlerMatchesCatalogue(kKrmHandler), "KRM Handler decoder");
static_assert(HandlerMatchesCatalogue(kQrnHandler), "QRN Handler decoder");

// Hex dump of a record: its Length bytes, but never past the block. The
// record's Length is untrusted; the block's Total Length is held to the data
// read by the header validation that runs before any decoder.
VOID DumpRecord(CONST UINT8 *Data, CONST UINT8 *Record, UINT16 Length) {
  // The offset below is unsigned; a record lying before the data would turn into a huge value.
  if (Record < Data) {
    return;
  }
  UINTN TotalLength = ZelBlockWord(Data + offsetof(ZEL_HEADER, TotalLength));
  UINTN Offset = (UINTN)(Record - Data);
  // Leaving here keeps the subtraction below from wrapping around and guarantees at least one byte
  // of room.
  if (Offset >= TotalLength) {
    return;
  }
  UINTN Room = TotalLength - Offset;
  // The smaller of the two sizes wins: with a Total Length of 100, a record at offset 90 that
  // claims 36 bytes has 10 bytes of room, so 10 are dumped.
  HexDump(Record, (Length < Room) ? (UINTN)Length : Room);
}

// Searches by Code, not by position, so the rows need not be in order. A row with a null Message
// counts as absent, since it has no text that could end the line.
BOOLEAN HasStatusRow(UINT8 Code, CONST ZEL_STATUS_MESSAGE *Table, UINT32 Count) {
  for (UINT32 Index = 0; Index < Count; Index++) {
    if (Table[Index].Code == Code && Table[Index].Message != nullptr) {
      return TRUE;
    }
  }
  return FALSE;
}

// One status line. The table texts end the line themselves; the text for a
// code without a row does not, so the line end is added here.
VOID PrintStatusLine(CONST CHAR8 *Label, UINT8 Fact, UINT8 Code, CONST ZEL_STATUS_MESSAGE *Table,
                     UINT32 Count) {
  OutputAscii(Label);
  ZelReportFact(Fact, Code);
  ZelPrintStatusMessage(Code, Table, Count);
  if (!HasStatusRow(Code, Table, Count)) {
    OutputAscii("\n");
  }
}

// Called only for a performed task whose head is right and whose information is marked valid. The
// request lines come straight from Attribute; the status lines may be cut short by the two checks
// below.
VOID PrintRequestAndStatusLines(CONST ZEL_HANDLER_DESCRIPTOR &Handler, CONST UINT8 *Data, UINT16 Attribute) {
  for (UINT32 Index = 0; Index < Handler.RequestLineCount; Index++) {
    CONST ZEL_REQUEST_LINE &Line = Handler.RequestLines[Index];
    OutputAscii(Line.Label);
    OutputAscii((Attribute & Line.Bit) != 0 ? "Yes\n" : "No\n");
  }
  // For GNQ/XRGNQ with major version 0x01, for example, the function ends here: without this
  // check, Attribute bits that are no status codes would be printed as such.
  if (Handler.StatusNeedsMajorVersion2 &&
      ZelBlockByte(Data + offsetof(ZEL_HEADER, ImplementationMajorVersion)) < kGnqStatusMajorVersion) {
    return;
  }
  // Both codes are packed into Attribute. The masks apply to the shifted value, so the shift has
  // to come first.
  UINT8 Initiation = (UINT8)((Attribute >> ZEL_ATTR_INITIATION_SHIFT) & ZEL_ATTR_INITIATION_MASK);
  UINT8 Completion = (UINT8)((Attribute >> ZEL_ATTR_COMPLETION_SHIFT) & ZEL_ATTR_COMPLETION_MASK);
  PrintStatusLine(Handler.InitiationLabel, ZelFactInitiation, Initiation, Handler.InitiationTable,
                  Handler.InitiationCount);
  // Code 0x00 reads "Task successful", so an unset completion field would pass for a success
  // without this check. ZEL_NO_CODE is reported in place of the code.
  if (Handler.CompletionNeedsValidBit && (Attribute & ZEL_ATTR_COMPLETION_VALID) == 0) {
    OutputAscii(Handler.CompletionLabel);
    ZelReportFact(ZelFactCompletion, ZEL_NO_CODE);
    ZelReportMeaningText("Not Valid\n");
    return;
  }
  PrintStatusLine(Handler.CompletionLabel, ZelFactCompletion, Completion, Handler.CompletionTable,
                  Handler.CompletionCount);
}

BOOLEAN AnalyzeHandlerInfo(CONST ZEL_HANDLER_DESCRIPTOR &Handler, CONST UINT8 *Data, CONST UINT8 *Record) {
  // Comes before the null check so that the opening brace is printed on every path; both exits
  // print the closing one. ZelShowRecordOpening copes with null pointers by using offset 0.
  ZelShowRecordOpening(Data, Record, Handler.Name, Handler.Task);
  if (Data == nullptr || Record == nullptr) {
    OutputAscii("INFO: Analyze Additional Information } ERROR, Ptr NULL => BUG\n");
    return FALSE;
  }

  BOOLEAN Performed = (ZelBlockByte(Data + offsetof(ZEL_HEADER, Task)) & ZEL_TASK_PERFORMED) != 0;
  UINT16 Attribute = ZelBlockWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Attribute));
  // HeadRight and Valid are kept apart: HeadRight alone steers the payload, while Valid is the
  // result and can still turn FALSE below.
  BOOLEAN HeadRight = ZelShowRecordHead(Data, Record, Handler.Identifier, Handler.Length);
  BOOLEAN Valid = HeadRight;

  // With a wrong head, Attribute may not belong to this record type, so neither the validity line
  // nor any request or status is decoded from it.
  if (HeadRight) {
    if (!ZelShowInfoValid(Attribute, Performed)) {
      // Fails the record but does not stop the function; the payload lines may still follow.
      Valid = FALSE;
    } else if (Performed) {
      // A task not yet performed skips this step yet keeps Valid TRUE, so such a record ends in
      // "Success".
      PrintRequestAndStatusLines(Handler, Data, Attribute);
    }
  }

  if (Handler.PayloadWhen == ZelPayloadAlways ||
      (Handler.PayloadWhen == ZelPayloadWhenHeadRight && HeadRight)) {
    for (UINT32 Index = 0; Index < Handler.PayloadLineCount; Index++) {
      CONST ZEL_PAYLOAD_LINE &Line = Handler.PayloadLines[Index];
      CONST UINT8 *Field = Record + Line.Offset;
      UINT32 Value = (Line.Width == WORD) ? (UINT32)ZelBlockWord(Field) : (UINT32)ZelBlockByte(Field);
      ZelReportFieldLine(Line.Label, Line.Offset, Value, Line.Width);
      OutputAscii("\n");
    }
  }

  OutputAscii("INFO: Analyze Additional Information } ");
  OutputAscii(Valid ? "Success\n" : "ERROR\n");
  return Valid;
}

} // namespace

VOID ZelShowRecordOpening(CONST UINT8 *Data, CONST UINT8 *Record, CONST CHAR8 *Name, UINT8 Task) {
  // The offset falls back to 0 when Data is null or Record lies before it, which includes a null
  // Record with real data.
  UINT32 Offset = (Data != nullptr && Record >= Data) ? (UINT32)(Record - Data) : 0;
  // Packs the offset into the low 16 bits and the task number above them: offset 0x24 of task 3
  // gives 0x00030024. Masking keeps a larger offset from spilling into the task number.
  ZelReportFact(ZelFactRecord, (Offset & 0xFFFFU) | ((UINT32)Task << 16));
  OutputAscii("INFO: Analyze Additional Information { ");
  ZelReportText(ZelKindName, 0, Name);
  OutputAscii(" Task# ");
  ZelShowNumber(Task, BYTE, TRUE);
  OutputAscii("\n");
}

// Prints the head and returns TRUE only if both Identifier and Length match the expected values.
// Attribute is shown but not judged. Callers rule out null pointers first.
BOOLEAN ZelShowRecordHead(CONST UINT8 *Data, CONST UINT8 *Record, UINT8 Identifier, UINT16 Length) {
  UINT8 RecordIdentifier = ZelBlockByte(Record + offsetof(ZEL_ADDITIONAL_INFO, Identifier));
  UINT16 RecordLength = ZelBlockWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Length));
  UINT16 Attribute = ZelBlockWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Attribute));
  BOOLEAN HeadRight = TRUE;

  OutputAscii("      Additional Information, Size ");
  ZelShowNumber(RecordLength, WORD, TRUE);
  OutputAscii(" bytes\n");
  if (mZelConfigParams.Advanced) {
    // Uses the length the record claims, before it has been compared with the expected one;
    // DumpRecord limits it to the block.
    DumpRecord(Data, Record, RecordLength);
  }

  ZelReportFieldLine("      Offset      0x00, Identifier: ", offsetof(ZEL_ADDITIONAL_INFO, Identifier),
                     RecordIdentifier, BYTE);
  BOOLEAN Right = RecordIdentifier == Identifier;
  ZelReportVerdictText(Right ? ZelVerdictValid : ZelVerdictError,
                       Right ? ", Valid\n" : ", Not Valid -> ERROR\n");
  // Right is reused for the next field, so the first verdict is saved here. A right Identifier
  // with a wrong Length prints both verdicts and returns FALSE.
  HeadRight = Right;

  ZelReportFieldLine("      Offset 0x01-0x02, Length: ", offsetof(ZEL_ADDITIONAL_INFO, Length), RecordLength,
                     WORD);
  OutputAscii(" bytes, ");
  Right = RecordLength == Length;
  ZelReportVerdictText(Right ? ZelVerdictValid : ZelVerdictError, Right ? "Valid\n" : "Not Valid -> ERROR\n");
  HeadRight = HeadRight && Right;

  ZelReportFieldLine("      Offset 0x03-0x04, Attribute: ", offsetof(ZEL_ADDITIONAL_INFO, Attribute),
                     Attribute, WORD);
  OutputAscii("\n");
  return HeadRight;
}

// Like the two wrappers below, returns FALSE for a null pointer, a wrong head or a clear
// Information Valid bit. A firmware status that reports an error does not change the result.
BOOLEAN ZelAnalyzeGnqXrgnqHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  return AnalyzeHandlerInfo(kGnqXrgnqHandler, Data, Record);
}

BOOLEAN ZelAnalyzeKrmHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  return AnalyzeHandlerInfo(kKrmHandler, Data, Record);
}

BOOLEAN ZelAnalyzeQrnHandlerInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  return AnalyzeHandlerInfo(kQrnHandler, Data, Record);
}

// The result depends on the Attribute bit alone; Performed only selects the wording after "Yes".
// Handler records reach this only with a right head, whereas the Feature Support Discovery decoder
// calls it regardless.
BOOLEAN ZelShowInfoValid(UINT16 Attribute, BOOLEAN Performed) {
  OutputAscii("                  Additional Information Valid? ");
  if ((Attribute & ZEL_ATTR_INFO_VALID) == 0) {
    ZelReportError("No -> ERROR\n");
    return FALSE;
  }
  OutputAscii("Yes");
  OutputAscii(Performed ? ", Task performed\n" : ", Task not yet performed\n");
  return TRUE;
}

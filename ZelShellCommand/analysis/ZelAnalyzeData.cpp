// Analysis of a ZEL Data block read back from the variable: the header with
// its verdicts, the chain of Additional Information records, the lookup of
// the record that belongs to the block's task and the hand-over to its
// decoder. The block is untrusted: it is read only through the bounded block
// reads, which count every byte at or beyond the end of the data read as 0.
#include "../ZelShellCommands.h"

// Decodes a ZEL Data block, showing each field and passing the findings to the report layer as
// facts and verdicts. ZelAnalyzeData runs the stages in a fixed order: header, record chain,
// record lookup, record decoder. A failed stage keeps the later ones from running, because the
// record walks rely on the lengths the header check has accepted. The stages share the read bounds
// set by ZelSetAnalysisBounds, which must be in place before any block read, and the Advanced
// option, which adds dumps and lookup details. Status codes are found by linear search, so the
// order of table rows carries no meaning.
CONST ZEL_STATUS_MESSAGE mZelStatusTable[ZEL_STATUS_TABLE_COUNT] = {
    {0x00, "Success"},
    {0x01, "Invalid task"},
    {0x02, "TPM Locked"},
    {0x03, "TPM Physical Presence command enable error"},
    {0x04, "TPM Physical Presence set error"},
    {0x05, "Additional Information not present"},
    {0x06, "Additional Information mal-formed"},
    {0x0F, "Extended Error (details in Additional Information)"},
    {0x10, "VBH not supported"},
    {0x11, "VBH enable error"},
    {0x20, "dTPM not supported"},
    {0x21, "dTPM enable error"},
    {0x22, "dTPM clear error"},
    {0x23, "dTPM disable error"},
    {0x24, "dTPM not enabled"},
    {0x25, "dTPM not activated"},
    {0x26, "dTPM activate error"},
    {0x27, "dTPM deactivate error"},
    {0x3E, "Additional Information length not valid"},
    {0x3F, "Additional Information valid bit not set in Attribute"},
    {0x40, "fTPM not supported"},
    {0x41, "fTPM enable error"},
    {0x42, "fTPM clear error"},
    {0x43, "fTPM disable error"},
    {0x44, "fTPM not enabled"},
    {0x48, "fTPM Set PCR Banks error"},
    {0xFF, "Unknown Error"},
};

namespace {

// Fewer bytes than this cannot hold the fixed head of a record, so both walks stop there before
// reading Identifier and Length.
CONST UINT16 kMinimumRecordLength = sizeof(ZEL_ADDITIONAL_INFO);
// This is an upper limit only: a nonzero Header Length below it is accepted too.
CONST UINT16 kSupportedHeaderSize = sizeof(ZEL_HEADER);

// What follows a plain header field line.
enum ZEL_FIELD_TAIL : UINT8 {
  // The tail is printed on lines of its own, after the field line has been closed.
  ZelTailNone,
  ZelTailFeatures,  // the eight feature lines (performed, valid header)
  ZelTailTpmVersion // the TPM version line (performed, valid header, a TPM present)
};

// A header field line that is its label and value and nothing more.
struct ZEL_HEADER_FIELD {
  CONST CHAR8 *Label;
  UINT8 Offset;
  UINT8 Width;
  ZEL_FIELD_TAIL Tail;
};

// Rows are shown in this order. Offset follows the structure through offsetof, but the offsets
// inside the labels are plain text, so a change to the ZEL_HEADER layout needs the labels edited
// as well.
CONST ZEL_HEADER_FIELD kPlainFields[] = {
    {"      Offset 0x0C-0x0D, Reserved: ", offsetof(ZEL_HEADER, Reserved0), WORD, ZelTailNone},
    {"      Offset 0x0E-0x0F, Feature Supported: ", offsetof(ZEL_HEADER, FeatureSupported), WORD,
     ZelTailNone},
    {"      Offset 0x10-0x11, Feature   Enabled: ", offsetof(ZEL_HEADER, FeatureEnabled), WORD,
     ZelTailFeatures},
    {"      Offset 0x12-0x15, State: ", offsetof(ZEL_HEADER, State), DWORD, ZelTailNone},
    {"      Offset      0x16, Implementation Major Version: ",
     offsetof(ZEL_HEADER, ImplementationMajorVersion), BYTE, ZelTailNone},
    {"      Offset      0x17, Implementation Minor Version: ",
     offsetof(ZEL_HEADER, ImplementationMinorVersion), BYTE, ZelTailNone},
    {"      Offset 0x18-0x19, TPM Usage: ", offsetof(ZEL_HEADER, TpmUsage), WORD, ZelTailTpmVersion},
};

struct ZEL_FEATURE_LINE {
  CONST CHAR8 *Label;
  // The same bit is tested in Feature Supported and in Feature Enabled.
  UINT16 Mask;
};

CONST ZEL_FEATURE_LINE kFeatureLines[] = {
    {"                        VBH: ", ZEL_FEATURE_VBH},   {"                       dTPM: ", ZEL_FEATURE_DTPM},
    {"                       fTPM: ", ZEL_FEATURE_FTPM},  {"                        QRN: ", ZEL_FEATURE_QRN},
    {"                        BQA: ", ZEL_FEATURE_BQA},   {"                        KRM: ", ZEL_FEATURE_KRM},
    {"                      XRGNQ: ", ZEL_FEATURE_XRGNQ}, {"                        GNQ: ", ZEL_FEATURE_GNQ},
};

struct ZEL_RECORD_DECODER {
  UINT8 Identifier;
  BOOLEAN (*Analyze)(CONST UINT8 *Data, CONST UINT8 *Record);
};

// A record identifier without a row here ends in "Invalid ID". To be reached from ZelAnalyzeData,
// an identifier also needs a row in mTaskRecordTable, which ties it to a task.
CONST ZEL_RECORD_DECODER kDecoders[] = {
    {ZEL_ID_FEATURE_DISCOVERY, ZelAnalyzeFeatureDiscoveryInfo},
    {ZEL_ID_GNQ_XRGNQ_HANDLER, ZelAnalyzeGnqXrgnqHandlerInfo},
    {ZEL_ID_KRM_HANDLER, ZelAnalyzeKrmHandlerInfo},
    {ZEL_ID_QRN_HANDLER, ZelAnalyzeQrnHandlerInfo},
};

// Any width other than BYTE or WORD is read as four bytes, so ZEL_WIDTH_BYTES must not be passed
// here.
UINT32 ReadField(CONST UINT8 *Data, UINT8 Offset, UINT8 Width) {
  switch (Width) {
  case BYTE:
    return ZelBlockByte(Data + Offset);
  case WORD:
    return ZelBlockWord(Data + Offset);
  default:
    return ZelBlockDword(Data + Offset);
  }
}

UINT16 TotalLengthOf(CONST UINT8 *Data) {
  return ZelBlockWord(Data + offsetof(ZEL_HEADER, TotalLength));
}

UINT16 HeaderLengthOf(CONST UINT8 *Data) {
  return ZelBlockWord(Data + offsetof(ZEL_HEADER, HeaderLength));
}

UINT8 TaskOf(CONST UINT8 *Data) {
  return ZelBlockByte(Data + offsetof(ZEL_HEADER, Task));
}

// 8-bit sum of the first Length bytes of the block, read through the bounds.
UINT8 BlockSum8(CONST UINT8 *Data, UINTN Length) {
  UINT8 Sum = 0;
  for (UINTN Index = 0; Index < Length; Index++) {
    // The cast keeps the sum modulo 256: 0xF0 + 0x20 = 0x110 becomes 0x10. A block whose checksum
    // byte balances the rest therefore sums to 0.
    Sum = (UINT8)(Sum + ZelBlockByte(Data + Index));
  }
  return Sum;
}

// Ends a checked field line: ", Valid" when Failure is null, else the
// failure text, which also makes the header invalid.
VOID EndCheckedLine(CONST CHAR8 *Failure, BOOLEAN *Valid) {
  // Valid is only ever cleared here, never set, so one failed field keeps the header invalid
  // however many later fields pass.
  if (Failure == nullptr) {
    ZelReportVerdictText(ZelVerdictValid, ", Valid\n");
    return;
  }
  ZelReportVerdictText(ZelVerdictError, Failure);
  OutputAscii("\n");
  *Valid = FALSE;
}

// Every feature is reported; its line is shown only for a performed task
// of a valid header.
VOID ShowFeatureLines(UINT16 Supported, UINT16 Enabled, BOOLEAN Decode) {
  for (CONST ZEL_FEATURE_LINE &Line : kFeatureLines) {
    BOOLEAN IsSupported = (Supported & Line.Mask) != 0;
    BOOLEAN IsEnabled = (Enabled & Line.Mask) != 0;
    // The fact packs three values: the mask in bits 0-15, supported in bit 16 and enabled in bit
    // 17. Mask 0x0004, supported but not enabled, gives 0x00010004.
    ZelReportFactData(ZelFactFeature, Line.Mask | ((UINT32)IsSupported << 16) | ((UINT32)IsEnabled << 17),
                      Line.Label, nullptr);
    if (Decode) {
      OutputAscii(Line.Label);
      OutputAscii(IsSupported ? "Supported" : "Not Supported");
      OutputAscii(IsEnabled ? ", Enabled\n" : ", Not Enabled\n");
    }
  }
}

// Either kind of TPM is enough for the version line, but a bit of this mask has to be set in both
// the supported and the enabled word.
CONST UINT16 kTpmFeatures = ZEL_FEATURE_DTPM | ZEL_FEATURE_FTPM;

VOID ShowPlainFields(CONST UINT8 *Data, BOOLEAN Decode) {
  // Both feature words are read ahead of the loop because the tails need them together, while the
  // loop reads one field at a time.
  UINT16 Supported = ZelBlockWord(Data + offsetof(ZEL_HEADER, FeatureSupported));
  UINT16 Enabled = ZelBlockWord(Data + offsetof(ZEL_HEADER, FeatureEnabled));
  for (CONST ZEL_HEADER_FIELD &Field : kPlainFields) {
    UINT32 Value = ReadField(Data, Field.Offset, Field.Width);
    ZelReportFieldLine(Field.Label, Field.Offset, Value, Field.Width);
    OutputAscii("\n");
    if (Field.Tail == ZelTailFeatures) {
      ShowFeatureLines(Supported, Enabled, Decode);
    } else if (Decode && Field.Tail == ZelTailTpmVersion && (Supported & kTpmFeatures) != 0 &&
               (Enabled & kTpmFeatures) != 0) {
      OutputAscii("                                   TPM Version? ");
      ZelReportMeaningText((Value & ZEL_TPM_USAGE_TPM20) != 0 ? "TPM2.0\n" : "TPM1.2\n");
    }
  }
}

// The last header line: the six reserved bytes as one number, byte 0x1F
// first.
VOID ShowReservedBytes(CONST UINT8 *Data) {
  // With ZEL_WIDTH_BYTES the value argument is the number of bytes, not their content; the bytes
  // themselves are printed by the loop below.
  ZelReportFieldLine("      Offset 0x1A-0x1F, Reserved: ", offsetof(ZEL_HEADER, Reserved1),
                     sizeof(ZEL_HEADER::Reserved1), ZEL_WIDTH_BYTES);
  OutputAscii("0x");
  // Offset stays one above the byte being read, so it runs from 0x20 down to 0x1B and reads 0x1F
  // down to 0x1A. Bytes 01 02 03 04 05 06 are shown as 0x060504030201.
  for (UINT8 Offset = offsetof(ZEL_HEADER, Reserved1) + sizeof(ZEL_HEADER::Reserved1);
       Offset > offsetof(ZEL_HEADER, Reserved1); Offset--) {
    ZelShowNumber(ZelBlockByte(Data + Offset - 1), BYTE, FALSE);
  }
  OutputAscii("\n");
}

VOID ShowRecordNumberLine(CONST CHAR8 *Indent, UINT8 Number, CONST CHAR8 *IdentifierLabel, UINT8 Identifier,
                          UINT16 Length) {
  // Indent is the whole text before the number, not just blanks. The number is shown in
  // hexadecimal, so the eleventh record appears as 0x0a.
  ZelShowFieldAscii(Indent, Number, BYTE);
  ZelShowFieldAscii(IdentifierLabel, Identifier, BYTE);
  ZelShowFieldAscii(", Length ", Length, WORD);
  OutputAscii(" bytes\n");
}

// The record chain walk of ZelValidateAdditionalInfo, without its opening
// and closing lines.
BOOLEAN WalkRecordChain(CONST UINT8 *Data, UINTN DataSize) {
  UINT16 TotalLength = TotalLengthOf(Data);
  // No message is printed here: the closing line of ZelValidateAdditionalInfo reports the chain as
  // mal-formed, and the header check has its own text for this case.
  if (TotalLength > DataSize) {
    return FALSE;
  }
  // Total Length must not be below Header Length, or this 16-bit difference would wrap.
  // ZelAnalyzeData guarantees that by coming here only when Total Length is the larger.
  UINT16 Remaining = (UINT16)(TotalLength - HeaderLengthOf(Data));
  UINT32 Offset = HeaderLengthOf(Data);
  UINT8 Number = 0;
  // Offset + Remaining equals Total Length on every turn, and the chain is good only if the
  // records fill the space exactly. With Total Length 0x38 and Header Length 0x20, one record of
  // 0x18 bytes ends the walk, while one of 0x16 leaves 2 bytes that still have to pass as a
  // record.
  while (Remaining != 0) {
    if (Offset >= TotalLength) {
      ZelReportError("      ERROR: Ptr to Additional Information beyond ZEL Data\n");
      return FALSE;
    }
    if (Remaining < kMinimumRecordLength) {
      ZelReportError("      ERROR: Remaining ZEL data size < Minimum Length of Additional Information\n");
      return FALSE;
    }
    CONST UINT8 *Record = Data + Offset;
    UINT8 Identifier = ZelBlockByte(Record + offsetof(ZEL_ADDITIONAL_INFO, Identifier));
    UINT16 Length = ZelBlockWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Length));
    // Identifier takes the low byte and Length starts at bit 8: identifier 2 with length 0x0010
    // gives 0x1002. The fact goes out before the checks, so a bad record is reported as well.
    ZelReportFact(ZelFactChainRecord, Identifier | ((UINT32)Length << 8));
    ShowRecordNumberLine("      Additional Info# ", Number, ": ID ", Identifier, Length);
    if (Identifier == 0 || Identifier > ZEL_ID_MAX) {
      ZelReportError("      ERROR: Additional Information Identifier not valid\n");
      return FALSE;
    }
    // A zero length would leave Offset and Remaining unchanged and the loop would never end; a
    // length above Remaining would make the subtraction below wrap.
    if (Length == 0 || Length > Remaining) {
      ZelReportError("      ERROR: Additional Information Length Zero OR extend beyond ZEL Data\n");
      return FALSE;
    }
    Offset += Length;
    Remaining = (UINT16)(Remaining - Length);
    Number++;
  }
  return TRUE;
}

// The search of ZelLocateAdditionalInfo, without its opening and closing
// lines.
CONST UINT8 *FindRecord(CONST UINT8 *Data, UINT8 Identifier) {
  // Repeats the stepping of WalkRecordChain with its own limit checks but without error texts, so
  // a damaged chain simply ends as "not found".
  UINT16 TotalLength = TotalLengthOf(Data);
  UINT16 Remaining = (UINT16)(TotalLength - HeaderLengthOf(Data));
  UINT32 Offset = HeaderLengthOf(Data);
  UINT8 Number = 0;
  while (Remaining != 0) {
    if (Remaining < kMinimumRecordLength || Offset >= TotalLength) {
      return nullptr;
    }
    CONST UINT8 *Record = Data + Offset;
    UINT8 RecordIdentifier = ZelBlockByte(Record + offsetof(ZEL_ADDITIONAL_INFO, Identifier));
    UINT16 Length = ZelBlockWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Length));
    // The line comes before the length test, so in Advanced mode the record that stops the search
    // is still visible.
    if (mZelConfigParams.Advanced) {
      ShowRecordNumberLine("    Additional Info# ", Number, ": Identifier ", RecordIdentifier, Length);
    }
    if (Length == 0 || Length > Remaining) {
      return nullptr;
    }
    // The first match wins; a later record with the same identifier is not looked at. The result
    // points into the caller's block, so it lasts only as long as that buffer.
    if (RecordIdentifier == Identifier) {
      return Record;
    }
    Offset += Length;
    Remaining = (UINT16)(Remaining - Length);
    Number++;
  }
  return nullptr;
}

} // namespace

// Returns TRUE only if every stage that applies to the block succeeds. The bounds have to be set
// before the first field is read, and a null or empty block is turned away before that.
BOOLEAN ZelAnalyzeData(CONST UINT8 *Data, UINTN DataSize) {
  OutputAscii("INFO: Analyze ZEL Data {\n");
  if (Data == nullptr || DataSize == 0) {
    OutputAscii("INFO: Analyze ZEL Data } ERROR, Ptr NULL or Data Size 0 => BUG\n");
    return FALSE;
  }
  ZelSetAnalysisBounds(Data, DataSize);

  ZelShowFieldAscii("      ZEL Data, Size ", (UINT32)DataSize, DWORD);
  OutputAscii(" bytes\n");
  if (mZelConfigParams.Advanced) {
    HexDump(Data, DataSize);
  }

  BOOLEAN Result = ZelValidateHeader(Data, DataSize);
  // These reads also happen after a failed header check, which the bounded reads allow. Equal
  // lengths mean a block with a header only, which is acceptable unless its task requires a
  // record.
  UINT16 TotalLength = TotalLengthOf(Data);
  UINT16 HeaderLength = HeaderLengthOf(Data);
  BOOLEAN HasRecords = TotalLength > HeaderLength;
  if (Result && HasRecords) {
    Result = ZelValidateAdditionalInfo(Data, DataSize);
  }

  if (Result) {
    // The mask drops the performed flag, so a block finds the same table row before and after its
    // task has run.
    UINT8 Task = (UINT8)(TaskOf(Data) & ZEL_TASK_NUMBER_MASK);
    // A task without a row needs no Additional Information: the loop then changes nothing and the
    // result of the earlier stages stands.
    for (UINT32 Row = 0; Row < ZEL_TASK_RECORD_COUNT; Row++) {
      if (mTaskRecordTable[Row].Task != Task) {
        continue;
      }
      UINT8 Identifier = mTaskRecordTable[Row].Identifier;
      if (HasRecords) {
        CONST UINT8 *Record = ZelLocateAdditionalInfo(Data, Identifier);
        Result = (Record != nullptr) ? ZelAnalyzeTaskAdditionalInfo(Data, Record, Identifier) : FALSE;
      } else {
        ZelReportError("      ERROR: Task ");
        ZelShowNumber(Task, BYTE, TRUE);
        OutputAscii("  Additional Information not found\n");
        Result = FALSE;
      }
      break;
    }
  }

  ZelReportFact(ZelFactAnalysis, Result);
  OutputAscii("INFO: Analyze ZEL Data } ");
  OutputAscii(Result ? "Success\n" : "ERROR\n");
  return Result;
}

// Goes on after a failed field so that the whole header is always shown. Valid collects the
// verdicts, and the decoded texts further down depend on it.
BOOLEAN ZelValidateHeader(CONST UINT8 *Data, UINTN DataSize) {
  OutputAscii("INFO: Validate ZEL Header {\n");
  if (Data == nullptr || DataSize == 0) {
    OutputAscii("INFO: Validate ZEL Header } ERROR, Ptr NULL or Data Size 0 => BUG\n");
    return FALSE;
  }
  ZelSetAnalysisBounds(Data, DataSize);

  UINT16 HeaderLength = HeaderLengthOf(Data);
  ZelShowFieldAscii("      ZEL Header, Size ", HeaderLength, DWORD);
  OutputAscii(" bytes\n");
  if (mZelConfigParams.Advanced) {
    // The dump shows only what was read, whatever Header Length claims.
    HexDump(Data, HeaderLength < DataSize ? HeaderLength : DataSize);
  }

  BOOLEAN Valid = TRUE;
  UINT8 Task = TaskOf(Data);
  // This flag in the Task byte selects which of the two signatures is expected, so it is read
  // before the Signature field is judged.
  BOOLEAN Performed = (Task & ZEL_TASK_PERFORMED) != 0;

  UINT32 Signature = ZelBlockDword(Data + offsetof(ZEL_HEADER, Signature));
  ZelReportFieldLine("      Offset 0x00-0x03, Signature: ", offsetof(ZEL_HEADER, Signature), Signature,
                     DWORD);
  BOOLEAN SignatureMatches =
      Performed ? (Signature == ZEL_SIGNATURE_PERFORMED) : (Signature == ZEL_SIGNATURE);
  EndCheckedLine(SignatureMatches ? nullptr : ", Not Valid -> ERROR", &Valid);

  UINT16 TotalLength = TotalLengthOf(Data);
  ZelReportFieldLine("      Offset 0x04-0x05, Total Length: ", offsetof(ZEL_HEADER, TotalLength), TotalLength,
                     WORD);
  OutputAscii(" bytes");
  // Only the first matching failure is shown. Data read beyond Total Length is no error; Total
  // Length beyond the data read is.
  CONST CHAR8 *Failure = nullptr;
  if (TotalLength == 0) {
    Failure = " = 0, Not Valid -> ERROR";
  } else if (TotalLength < HeaderLength) {
    Failure = " < Header Length, Not Valid -> ERROR";
  } else if (TotalLength > DataSize) {
    Failure = " > ZEL Data Size, Not Valid -> ERROR";
  }
  EndCheckedLine(Failure, &Valid);

  ZelReportFieldLine("      Offset 0x06-0x07, Header Length: ", offsetof(ZEL_HEADER, HeaderLength),
                     HeaderLength, WORD);
  OutputAscii(" bytes");
  Failure = nullptr;
  if (HeaderLength == 0) {
    Failure = "  = 0, Not Valid -> ERROR";
  } else if (HeaderLength > kSupportedHeaderSize) {
    Failure = " > Supported Header Size, Not Valid -> ERROR";
  }
  EndCheckedLine(Failure, &Valid);

  UINT8 Version = ZelBlockByte(Data + offsetof(ZEL_HEADER, Version));
  ZelReportFieldLine("      Offset      0x08, Version: ", offsetof(ZEL_HEADER, Version), Version, BYTE);
  Failure = nullptr;
  // Versions from 1 to ZEL_HEADER_MAX_VERSION are accepted.
  if (Version == 0) {
    Failure = " = 0, Not Valid -> ERROR";
  } else if (Version > ZEL_HEADER_MAX_VERSION) {
    Failure = " > Supported Version, Not Valid -> ERROR";
  }
  EndCheckedLine(Failure, &Valid);

  ZelReportFieldLine("      Offset      0x09, Checksum: ", offsetof(ZEL_HEADER, Checksum),
                     ZelBlockByte(Data + offsetof(ZEL_HEADER, Checksum)), BYTE);
  // The sum runs over Total Length bytes, so it is worth taking only once the lengths have passed.
  // A wrong sum clears Valid too, which suppresses the decoded Task and Status texts below.
  if (!Valid) {
    ZelReportMeaningText(", Not Verified????\n");
  } else {
    EndCheckedLine(BlockSum8(Data, TotalLength) == 0 ? nullptr : ", Not Valid -> ERROR", &Valid);
  }

  // The task number sits in the low byte and the performed flag in bit 8: task 5, performed, gives
  // 0x105. The fact is sent even for an invalid header.
  ZelReportFact(ZelFactTask, (Task & ZEL_TASK_NUMBER_MASK) | ((UINT32)Performed << 8));
  ZelReportFieldLine("      Offset      0x0A, Task: ", offsetof(ZEL_HEADER, Task), Task, BYTE);
  if (Valid) {
    ZelShowFieldAscii(", Task# ", (UINT32)(Task & ZEL_TASK_NUMBER_MASK), BYTE);
    ZelReportVerdictText(ZelVerdictValid, ", Valid");
    ZelReportMeaningText(Performed ? ", Task performed" : ", Task Not yet performed");
  }
  OutputAscii("\n");

  UINT8 Status = ZelBlockByte(Data + offsetof(ZEL_HEADER, Status));
  ZelReportFieldLine("      Offset      0x0B, Status: ", offsetof(ZEL_HEADER, Status), Status, BYTE);
  // The status code is put into words only for a task that has run; otherwise just the raw byte is
  // shown.
  if (Valid && Performed) {
    OutputAscii(", ");
    ZelPrintStatusMessage(Status, mZelStatusTable, ZEL_STATUS_TABLE_COUNT);
  }
  OutputAscii("\n");

  ShowPlainFields(Data, Valid && Performed);
  ShowReservedBytes(Data);

  ZelReportFact(ZelFactHeaderValid, Valid);
  OutputAscii("INFO: Validate ZEL Header } ");
  OutputAscii(Valid ? "Success\n" : "ERROR\n");
  return Valid;
}

BOOLEAN ZelValidateAdditionalInfo(CONST UINT8 *Data, UINTN DataSize) {
  OutputAscii("INFO: Validate all additional information beyond ZEL Header {\n");
  BOOLEAN Result = FALSE;
  if (Data != nullptr && DataSize != 0) {
    // Setting the bounds again lets this check be called on its own, without ZelAnalyzeData before
    // it.
    ZelSetAnalysisBounds(Data, DataSize);
    Result = WalkRecordChain(Data, DataSize);
  }
  OutputAscii("INFO: Validate all additional information beyond ZEL Header } ");
  ZelReportText(ZelKindMark, Result ? 0 : ZelMarkError,
                Result ? "Success\n" : "ERROR, ZEL Additional Information Mal-Formed\n");
  return Result;
}

CONST UINT8 *ZelLocateAdditionalInfo(CONST UINT8 *Data, UINT8 Identifier) {
  OutputAscii("INFO: Locate Additional Information { ID ");
  ZelShowNumber(Identifier, BYTE, TRUE);
  OutputAscii("\n");
  // Unlike the validating routines, this one sets no bounds: they must already describe the block
  // that Data points to.
  CONST UINT8 *Record = (Data != nullptr) ? FindRecord(Data, Identifier) : nullptr;
  OutputAscii("INFO: Locate Additional Information } ");
  ZelReportText(ZelKindMark, Record != nullptr ? 0 : ZelMarkError,
                Record != nullptr ? "Success, Found\n" : "ERROR, Not found\n");
  return Record;
}

BOOLEAN ZelAnalyzeTaskAdditionalInfo(CONST UINT8 *Data, CONST UINT8 *Record, UINT8 Identifier) {
  OutputAscii("INFO: Validate/Analyze Task Additional Information { ID ");
  ZelShowNumber(Identifier, BYTE, TRUE);
  OutputAscii("\n");
  BOOLEAN Result = FALSE;
  // Known separates a record its decoder rejected from an identifier that has no decoder. Only the
  // first case sends the record fact; the second prints an error instead.
  BOOLEAN Known = FALSE;
  for (CONST ZEL_RECORD_DECODER &Decoder : kDecoders) {
    if (Decoder.Identifier == Identifier) {
      Known = TRUE;
      Result = Decoder.Analyze(Data, Record);
      break;
    }
  }
  if (Known) {
    ZelReportFact(ZelFactRecordValid, Result);
  } else {
    ZelReportError("      ERROR: Invalid ID\n");
  }
  OutputAscii("INFO: Validate/Analyze Task Additional Information } ");
  OutputAscii(Result ? "Success\n" : "ERROR\n");
  return Result;
}

// Also fits the status tables of the single handlers, since table and count are passed in. A null
// table, an unlisted code or a row without text ends in the "Unknown" message: 0x07 is not in
// mZelStatusTable and gets it, while 0xFF has a row of its own. No line break is added, so the
// caller must end the line.
VOID ZelPrintStatusMessage(UINT8 Code, CONST ZEL_STATUS_MESSAGE *Table, UINT32 Count) {
  for (UINT32 Row = 0; Table != nullptr && Row < Count; Row++) {
    if (Table[Row].Code == Code && Table[Row].Message != nullptr) {
      ZelReportMeaningText(Table[Row].Message);
      return;
    }
  }
  ZelReportMeaningText("Unknown (Check ZEL Specification)");
}

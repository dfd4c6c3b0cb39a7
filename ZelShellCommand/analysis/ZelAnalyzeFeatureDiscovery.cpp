// Feature Support Discovery record decoder: checks the record's head and
// prints every field of the firmware's answer, with the list of supported
// tasks, the decoded KRM State and a warning on each field that the firmware
// has not declared valid. The record is untrusted: it is read only through
// the bounded block reads, so a record shorter than its 36-byte layout, or
// cut off by the end of the data, shows its missing fields as 0.
#include "../ZelShellCommands.h"

namespace {

constexpr CONST ZEL_TASK &kFeatureDiscovery = kZelTaskCatalogue[ZelTaskIndex(ZEL_TASK_FEATURE_DISCOVERY)];
CONST UINT8 kTaskSupportedOffset = 0x05;
CONST UINT8 kTaskSupportedBytes = 16;
CONST UINT8 kTasksPerListLine = 8;

// Blanks that put a continued task list under the first number of the line
// above, after the 30-character "Supported Task#: " label.
CONST CHAR8 kTaskListBreak[] = ",\n                              ";

// One field line of the record: label, where the value sits, its width and
// the Attribute bit that declares it valid.
struct ZEL_FIELD_LINE {
  CONST CHAR8 *Label;
  UINT8 Offset;
  UINT8 Width;
  UINT16 ValidBit;
  BOOLEAN IsKrmState;
};

CONST ZEL_FIELD_LINE kFieldLines[] = {
    {"      Offset 0x15-0x16, Max #of XRGNQ Keys allowed: ", 0x15, WORD, ZEL_ATTR_GNQ_XRGNQ_INFO_VALID,
     FALSE},
    {"      Offset      0x17, Max #of Bits allowed for XRGNQ KeyID: ", 0x17, BYTE,
     ZEL_ATTR_GNQ_XRGNQ_INFO_VALID, FALSE},
    {"      Offset      0x18, #of Bits allocated for XRGNQ KeyID: ", 0x18, BYTE,
     ZEL_ATTR_GNQ_XRGNQ_INFO_VALID, FALSE},
    {"      Offset 0x19-0x1A, KRM State: ", 0x19, WORD, ZEL_ATTR_KRM_INFO_VALID, TRUE},
    {"      Offset      0x1B, KRM Recovery Count: ", 0x1B, BYTE, ZEL_ATTR_KRM_INFO_VALID, FALSE},
    {"      Offset      0x1C, KRM Last Recovery Reason: ", 0x1C, BYTE, ZEL_ATTR_KRM_INFO_VALID, FALSE},
    {"      Offset      0x1D, KRM Panic Event Count: ", 0x1D, BYTE, ZEL_ATTR_KRM_INFO_VALID, FALSE},
    {"      Offset      0x1E, KRM Last Panic Reason: ", 0x1E, BYTE, ZEL_ATTR_KRM_INFO_VALID, FALSE},
    {"      Offset 0x1F-0x20, #of XR-GNQ Keys available: ", 0x1F, WORD, ZEL_ATTR_GNQ_XRGNQ_INFO_VALID, FALSE},
    {"      Offset      0x21, #of Bits allocated for QRN KeyID: ", 0x21, BYTE, ZEL_ATTR_QRN_INFO_VALID,
     FALSE},
    {"      Offset 0x22-0x23, #of QRN Keys available: ", 0x22, WORD, ZEL_ATTR_QRN_INFO_VALID, FALSE},
};

// The "Information Valid?" lines of a performed record, one per group.
// Fact is what the line reports besides its text (0: nothing).
struct ZEL_GROUP_LINE {
  CONST CHAR8 *Label;
  UINT16 ValidBit;
  UINT8 Fact;
};

CONST ZEL_GROUP_LINE kGroupLines[] = {
    {"                   GNQ/XRGNQ Information Valid? ", ZEL_ATTR_GNQ_XRGNQ_INFO_VALID, 0},
    {"                         KRM Information Valid? ", ZEL_ATTR_KRM_INFO_VALID, ZelFactKrmInfoValid},
    {"                         QRN Information Valid? ", ZEL_ATTR_QRN_INFO_VALID, 0},
};

// KRM State bits answered with Yes or No, below the "KRM Supported?" line;
// the CPLD count stands between the first and the second of them.
#define ZEL_KRM_STATE_SUPPORTED 0x8000U
#define ZEL_KRM_STATE_CPLD_SHIFT 8U
#define ZEL_KRM_STATE_CPLD_MASK 0xFU

struct ZEL_KRM_STATE_LINE {
  CONST CHAR8 *Label;
  UINT16 Bit;
  UINT8 Fact;
};

CONST ZEL_KRM_STATE_LINE kKrmFlashLine = {"                Flash Update Allowed outside SMM? ", 0x4000, 0};
CONST CHAR8 kKrmCpldLabel[] = "                Number of CPLD (1-based) present? ";
CONST ZEL_KRM_STATE_LINE kKrmBitLines[] = {
    {"                                      KRM Locked? ", 0x0010, ZelFactKrmLocked},
    {"                                 KRM Provisioned? ", 0x0020, ZelFactKrmProvisioned},
    {"              KRM CWL Level-1 Protection Enabled? ", 0x0040, 0},
    {"              KRM CWL Level-2 Protection Enabled? ", 0x0080, 0},
};

UINT32 ReadRecordField(CONST UINT8 *Record, UINT8 Offset, UINT8 Width) {
  return (Width == WORD) ? (UINT32)ZelBlockWord(Record + Offset) : (UINT32)ZelBlockByte(Record + Offset);
}

VOID PrintYesNo(BOOLEAN Yes) {
  OutputAscii(Yes ? "Yes\n" : "No\n");
}

VOID PrintKrmStateLines(UINT16 State) {
  OutputAscii("                                   KRM Supported? ");
  ZelReportFact(ZelFactKrmSupported, (State & ZEL_KRM_STATE_SUPPORTED) != 0);
  if ((State & ZEL_KRM_STATE_SUPPORTED) == 0) {
    OutputAscii("No\n");
    return;
  }
  OutputAscii("Yes\n");
  OutputAscii(kKrmFlashLine.Label);
  PrintYesNo((State & kKrmFlashLine.Bit) != 0);
  ZelShowFieldAscii(kKrmCpldLabel, (State >> ZEL_KRM_STATE_CPLD_SHIFT) & ZEL_KRM_STATE_CPLD_MASK, BYTE);
  OutputAscii("\n");
  for (CONST ZEL_KRM_STATE_LINE &Line : kKrmBitLines) {
    if (Line.Fact != 0) {
      ZelReportFact(Line.Fact, (State & Line.Bit) != 0);
    }
    OutputAscii(Line.Label);
    PrintYesNo((State & Line.Bit) != 0);
  }
}

// The Task Supported bitmap as one 128-bit number, most significant byte
// first.
VOID PrintTaskSupported(CONST UINT8 *Record) {
  ZelReportFieldLine("      Offset 0x05-0x14, Task Supported: ", kTaskSupportedOffset, kTaskSupportedBytes,
                     ZEL_WIDTH_BYTES);
  OutputAscii("0x");
  for (UINT8 Index = kTaskSupportedBytes; Index > 0; Index--) {
    ZelShowNumber(ZelBlockByte(Record + kTaskSupportedOffset + Index - 1), BYTE, FALSE);
  }
  OutputAscii("\n");
}

// The supported task numbers in ascending order, eight a line.
VOID PrintSupportedTaskList(CONST UINT8 *Record) {
  OutputAscii("             Supported Task#: ");
  UINT32 Shown = 0;
  for (UINT32 Task = 0; Task < kTaskSupportedBytes * 8U; Task++) {
    UINT8 Bits = ZelBlockByte(Record + kTaskSupportedOffset + Task / 8);
    if ((Bits & (1U << (Task % 8))) == 0) {
      continue;
    }
    if (Shown != 0) {
      OutputAscii((Shown % kTasksPerListLine) == 0 ? kTaskListBreak : ", ");
    }
    ZelReportFact(ZelFactTaskSupported, Task);
    ZelShowNumber(Task, BYTE, TRUE);
    Shown++;
  }
  if (Shown == 0) {
    OutputAscii("None");
  }
  OutputAscii("\n");
}

} // namespace

BOOLEAN ZelAnalyzeFeatureDiscoveryInfo(CONST UINT8 *Data, CONST UINT8 *Record) {
  ZelShowRecordOpening(Data, Record, kFeatureDiscovery.Name, kFeatureDiscovery.Number);
  if (Data == nullptr || Record == nullptr) {
    OutputAscii("INFO: Analyze Additional Information } ERROR, Ptr NULL => BUG\n");
    return FALSE;
  }

  BOOLEAN Performed = (ZelBlockByte(Data + offsetof(ZEL_HEADER, Task)) & ZEL_TASK_PERFORMED) != 0;
  UINT16 Attribute = ZelBlockWord(Record + offsetof(ZEL_ADDITIONAL_INFO, Attribute));
  BOOLEAN Valid =
      ZelShowRecordHead(Data, Record, kFeatureDiscovery.Identifier, kFeatureDiscovery.RecordLength);

  if (!ZelShowInfoValid(Attribute, Performed)) {
    Valid = FALSE;
  } else if (Performed && Valid) {
    // The group lines describe the firmware's answer: a record with a wrong
    // Identifier or Length gets none, as it gets no warnings.
    for (CONST ZEL_GROUP_LINE &Group : kGroupLines) {
      BOOLEAN GroupValid = (Attribute & Group.ValidBit) != 0;
      if (Group.Fact != 0) {
        ZelReportFact(Group.Fact, GroupValid);
      }
      OutputAscii(Group.Label);
      if (GroupValid) {
        OutputAscii("Yes\n");
      } else {
        ZelReportWarning("No => WARNING\n");
      }
    }
  }

  // The firmware's answer is decoded only for a sound record of a performed
  // task; otherwise only the raw values are shown.
  BOOLEAN Decode = Valid && Performed;

  PrintTaskSupported(Record);
  if (Decode) {
    PrintSupportedTaskList(Record);
  }

  for (CONST ZEL_FIELD_LINE &Field : kFieldLines) {
    UINT32 Value = ReadRecordField(Record, Field.Offset, Field.Width);
    ZelReportFieldLine(Field.Label, Field.Offset, Value, Field.Width);
    if (Decode && (Attribute & Field.ValidBit) == 0) {
      ZelReportVerdictText(ZelVerdictWarning, ", Not Valid => WARNING");
    }
    OutputAscii("\n");
    if (Field.IsKrmState && Decode) {
      PrintKrmStateLines((UINT16)Value);
    }
  }

  OutputAscii("INFO: Analyze Additional Information } ");
  OutputAscii(Valid ? "Success\n" : "ERROR\n");
  return Valid;
}

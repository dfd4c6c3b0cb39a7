// Command-line parser of ZelConfig: turns the argument words into option
// bits, the three hexadecimal operands and the log directory, and checks how
// they combine. Nothing is printed while parsing: every problem becomes one
// bit of ErrorBits, and ZelPrintParameterMessages reports them afterwards in
// bit order. The words come from the shell and are treated as untrusted: a
// NULL word counts as an empty one and no copy goes past its buffer.
#include "../ZelShellCommands.h"

// ErrorBits: one bit per row of ParameterMessageTable.
#define ZEL_ERR_NO_PARAMETER 0x00000001U
#define ZEL_ERR_INVALID_PARAMETER 0x00000002U
#define ZEL_ERR_SAME_PARAMETER 0x00000004U
#define ZEL_ERR_MULTIPLE_PARAMETERS 0x00000008U
#define ZEL_ERR_T_NO_NUMBER 0x00000010U
#define ZEL_ERR_T_INVALID 0x00000020U
#define ZEL_ERR_T_TOO_LARGE 0x00000040U
#define ZEL_ERR_N_WITHOUT_T 0x00000080U
#define ZEL_ERR_P_NO_NUMBER 0x00000100U
#define ZEL_ERR_P_INVALID 0x00000200U
#define ZEL_ERR_P_TOO_LARGE 0x00000400U
#define ZEL_ERR_P_WITHOUT_T 0x00000800U
#define ZEL_ERR_P_NOT_REQUIRED 0x00001000U
#define ZEL_ERR_P_REQUIRED 0x00002000U
#define ZEL_ERR_V_WITHOUT_S_OR_T 0x00008000U
#define ZEL_ERR_Z_NO_PATH 0x00010000U
#define ZEL_ERR_Z_TOO_LARGE 0x00020000U
#define ZEL_ERR_E_NO_NUMBER 0x00040000U
#define ZEL_ERR_E_INVALID 0x00080000U
#define ZEL_ERR_E_TOO_LARGE 0x00100000U
#define ZEL_ERR_E_WITHOUT_T 0x00200000U
#define ZEL_ERR_E_NOT_REQUIRED 0x00400000U
#define ZEL_ERR_E_REQUIRED 0x00800000U
#define ZEL_WARN_ONLY_PATH 0x40000000U
#define ZEL_WARN_HELP_IGNORES 0x80000000U

CONST CHAR8 *CONST ParameterMessageTable[ZEL_PARAMETER_MESSAGE_COUNT] = {
    "ERROR: No parameter specified\n",
    "ERROR: Invalid parameter specified\n",
    "ERROR: Same parameter specified more than once\n",
    "ERROR: Multiple parameters specified\n",
    "ERROR: Parameter -t specified but no number\n",
    "ERROR: Parameter -t specified but number invalid\n",
    "ERROR: Parameter -t specified but number too large\n",
    "ERROR: Parameter -n specified but -t not specified\n",
    "ERROR: Parameter -p specified but no number\n",
    "ERROR: Parameter -p specified but number invalid\n",
    "ERROR: Parameter -p specified but number too large\n",
    "ERROR: Parameter -p specified but -t not specified\n",
    "ERROR: Parameter -p specified but -p not required for task\n",
    "ERROR: Parameter -p not specified but -p required for task\n",
    "ERROR: Unknown => BUG\n",
    "ERROR: Parameter -v specified but no -s or no -t specified\n",
    "ERROR: Parameter -z specified but no pathname specified\n",
    "ERROR: Parameter -z specified but pathname too large\n",
    "ERROR: Parameter -e specified but no number\n",
    "ERROR: Parameter -e specified but number invalid\n",
    "ERROR: Parameter -e specified but number too large\n",
    "ERROR: Parameter -e specified but -t not specified\n",
    "ERROR: Parameter -e specified but not required for task\n",
    "ERROR: Parameter -e not specified but required for task\n",
    "ERROR: Unknown => BUG\n",
    "ERROR: Unknown => BUG\n",
    "ERROR: Unknown => BUG\n",
    "ERROR: Unknown => BUG\n",
    "ERROR: Unknown => BUG\n",
    "ERROR: Unknown => BUG\n",
    "WARNING: Parameter -z specified, but no other parameter specified\n",
    "WARNING: Parameter -h specified, other parameters ignored\n",
};

namespace {

enum ZEL_OPERAND_KIND : UINT8 { ZelOperandNone, ZelOperandHex, ZelOperandPath };

// The small members first, so that a row carries no padding.
struct ZEL_OPTION_WORD {
  CHAR8 Letter;
  ZEL_OPERAND_KIND Operand;
  UINT16 Bit;
  // Hexadecimal operands only: where the value goes and its three messages.
  UINT16 ZEL_CONFIG_PARAMS::*Target;
  UINT32 NoNumberBit;
  UINT32 InvalidBit;
  UINT32 TooLargeBit;
};

// The only words accepted: a hyphen and one of these letters, in lower or
// upper case, matched as a whole word.
CONST ZEL_OPTION_WORD kOptionWords[] = {
    {'h', ZelOperandNone, ZEL_OPT_HELP, nullptr, 0, 0, 0},
    {'v', ZelOperandNone, ZEL_OPT_VERBOSE, nullptr, 0, 0, 0},
    {'s', ZelOperandNone, ZEL_OPT_STATUS, nullptr, 0, 0, 0},
    {'n', ZelOperandNone, ZEL_OPT_NO_RESET, nullptr, 0, 0, 0},
    {'a', ZelOperandNone, ZEL_OPT_ADVANCED, nullptr, 0, 0, 0},
    {'t', ZelOperandHex, ZEL_OPT_TASK, &ZEL_CONFIG_PARAMS::Task, ZEL_ERR_T_NO_NUMBER, ZEL_ERR_T_INVALID,
     ZEL_ERR_T_TOO_LARGE},
    {'p', ZelOperandHex, ZEL_OPT_INFO, &ZEL_CONFIG_PARAMS::Info, ZEL_ERR_P_NO_NUMBER, ZEL_ERR_P_INVALID,
     ZEL_ERR_P_TOO_LARGE},
    {'e', ZelOperandHex, ZEL_OPT_DATA, &ZEL_CONFIG_PARAMS::Data, ZEL_ERR_E_NO_NUMBER, ZEL_ERR_E_INVALID,
     ZEL_ERR_E_TOO_LARGE},
    {'z', ZelOperandPath, ZEL_OPT_PATH, nullptr, 0, 0, 0},
};

CONST CHAR16 kEmptyWord[] = u"";

// The word at Index; a NULL entry in the shell's list reads as empty.
CONST CHAR16 *WordAt(CHAR16 **Argv, UINTN Index) {
  if (Argv == nullptr || Argv[Index] == nullptr) {
    return kEmptyWord;
  }
  return Argv[Index];
}

CONST ZEL_OPTION_WORD *FindOptionWord(CONST CHAR16 *Word) {
  if (Word[0] != u'-' || Word[1] == 0 || Word[2] != 0) {
    return nullptr;
  }
  for (CONST ZEL_OPTION_WORD &Option : kOptionWords) {
    // The letters are lower case; 0x20 apart from their upper-case twins.
    if (Word[1] == (CHAR16)Option.Letter || Word[1] == (CHAR16)(Option.Letter - 0x20)) {
      return &Option;
    }
  }
  return nullptr;
}

// An operand is the next word, unless there is none or it starts an option.
BOOLEAN HasOperand(UINTN Argc, CHAR16 **Argv, UINTN Index) {
  return Index + 1 < Argc && WordAt(Argv, Index + 1)[0] != u'-';
}

// The three handler tasks, the only ones that take -p.
constexpr BOOLEAN IsHandlerTask(UINT16 Task) {
  return Task == ZEL_TASK_GNQ_XRGNQ_HANDLER || Task == ZEL_TASK_KRM_HANDLER || Task == ZEL_TASK_QRN_HANDLER;
}

// The QRN Handler's operations that carry the key ID bit count, the only
// ones that take -e.
constexpr BOOLEAN QrnOperationTakesData(UINT16 Info) {
  return Info == 2 || Info == 3;
}

// The -p and -e rules below are those of the task catalogue.
constexpr BOOLEAN RulesMatchCatalogue() {
  for (CONST ZEL_TASK &Task : kZelTaskCatalogue) {
    if ((Task.OperationCount != 0) != IsHandlerTask(Task.Number)) {
      return FALSE;
    }
    for (UINT16 Info = 0; Info < Task.OperationCount; Info++) {
      BOOLEAN TakesData = Task.Number == ZEL_TASK_QRN_HANDLER && QrnOperationTakesData(Info);
      if (Task.Operations[Info].NeedsData != TakesData) {
        return FALSE;
      }
    }
  }
  return TRUE;
}
static_assert(RulesMatchCatalogue(), "the parser's -p/-e rules differ from the task catalogue");

// How the given options combine; applied once all words are read.
VOID ApplyCombinationRules(VOID) {
  ZEL_CONFIG_PARAMS &P = mZelConfigParams;
  BOOLEAN Status = (P.Flags & ZEL_OPT_STATUS) != 0;
  BOOLEAN Task = (P.Flags & ZEL_OPT_TASK) != 0;
  BOOLEAN Info = (P.Flags & ZEL_OPT_INFO) != 0;
  BOOLEAN Data = (P.Flags & ZEL_OPT_DATA) != 0;

  if (Status && Task) {
    P.ErrorBits |= ZEL_ERR_MULTIPLE_PARAMETERS;
  }

  if (Task) {
    if (Info && !IsHandlerTask(P.Task)) {
      P.ErrorBits |= ZEL_ERR_P_NOT_REQUIRED;
    }
    if (!Info && IsHandlerTask(P.Task)) {
      P.ErrorBits |= ZEL_ERR_P_REQUIRED;
    }
  } else {
    if (Info) {
      P.ErrorBits |= ZEL_ERR_P_WITHOUT_T;
    }
    if (Data) {
      P.ErrorBits |= ZEL_ERR_E_WITHOUT_T;
    }
    if ((P.Flags & ZEL_OPT_NO_RESET) != 0) {
      P.ErrorBits |= ZEL_ERR_N_WITHOUT_T;
    }
  }

  if (!Data) {
    P.Data = 0;
  }

  // The QRN handler takes -e exactly for its two set-key-ID-bits operations.
  BOOLEAN QrnWithInfo = P.Task == ZEL_TASK_QRN_HANDLER && Info;
  if (Task && Data) {
    if (P.Task != ZEL_TASK_QRN_HANDLER || (QrnWithInfo && (P.Info == 0 || P.Info == 1))) {
      P.ErrorBits |= ZEL_ERR_E_NOT_REQUIRED;
    }
  }
  if (Task && !Data && QrnWithInfo && QrnOperationTakesData(P.Info)) {
    P.ErrorBits |= ZEL_ERR_E_REQUIRED;
  }

  if (!Status && !Task) {
    if ((P.Flags & ZEL_OPT_ADVANCED) != 0) {
      P.ErrorBits |= ZEL_ERR_INVALID_PARAMETER;
    }
    if ((P.Flags & ZEL_OPT_VERBOSE) != 0) {
      P.ErrorBits |= ZEL_ERR_V_WITHOUT_S_OR_T;
    }
  }

  if (P.Flags == ZEL_OPT_PATH) {
    P.ErrorBits |= ZEL_WARN_ONLY_PATH;
  }

  if (P.ErrorBits == 0 && (P.Flags & ZEL_OPT_HELP) != 0 &&
      (P.Flags & (ZEL_OPT_STATUS | ZEL_OPT_TASK | ZEL_OPT_ADVANCED)) != 0) {
    P.ErrorBits |= ZEL_WARN_HELP_IGNORES;
  }
}

} // namespace

VOID ZelRecordOption(CHAR16 **Argv, UINTN Index, UINT32 OptionBit) {
  if ((mZelConfigParams.Flags & OptionBit) != 0) {
    mZelConfigParams.ErrorBits |= ZEL_ERR_SAME_PARAMETER;
  } else {
    mZelConfigParams.Flags |= OptionBit;
  }

  // Append the word as typed for the log file name. Only the first
  // ZEL_LOG_PARAMETERS_USED characters of the area are used; a word whose
  // NUL does not fit leaves the end where it was, so the next word
  // overwrites its characters.
  UINTN Room = mZelLog.LogParametersRoom;
  if (Room > ZEL_LOG_PARAMETERS_USED) {
    Room = ZEL_LOG_PARAMETERS_USED;
  }
  CHAR16 *End = &mZelLog.LogParameters[ZEL_LOG_PARAMETERS_USED - Room];
  CONST CHAR16 *Word = WordAt(Argv, Index);
  for (UINTN Count = 0; Count < Room; Count++) {
    End[Count] = Word[Count];
    if (Word[Count] == 0) {
      mZelLog.LogParametersRoom = Room - Count;
      return;
    }
  }
}

UINT32 ZelHexStringToValue(CONST CHAR16 *String, UINT16 *Value, UINT32 NoNumberBit, UINT32 InvalidBit,
                           UINT32 TooLargeBit, UINT16 Limit) {
  UINT32 Result = 0;
  UINT32 Fault = 0;
  if (String == nullptr || String[0] == 0) {
    Fault = NoNumberBit;
  }
  for (CONST CHAR16 *P = String; Fault == 0 && *P != 0; P++) {
    CHAR16 Character = *P;
    UINT32 Digit;
    if (Character >= u'0' && Character <= u'9') {
      Digit = (UINT32)(Character - u'0');
    } else if (Character >= u'A' && Character <= u'F') {
      Digit = (UINT32)(Character - u'A' + 10);
    } else if (Character >= u'a' && Character <= u'f') {
      Digit = (UINT32)(Character - u'a' + 10);
    } else {
      // Also every character above U+00FF.
      Fault = InvalidBit;
      break;
    }
    // The value is below Limit (at most 0xFFFF) before each step, so this
    // cannot wrap.
    Result = Result * 16 + Digit;
    if (Result >= Limit) {
      Fault = TooLargeBit;
    }
  }
  if (Value != nullptr) {
    *Value = (UINT16)Result;
  }
  return Fault;
}

UINT32 ZelGetHexParameter(UINTN Argc, CHAR16 **Argv, UINTN *Index, UINT16 *Value, UINT32 NoNumberBit,
                          UINT32 InvalidBit, UINT32 TooLargeBit, UINT16 Limit) {
  if (Index == nullptr || !HasOperand(Argc, Argv, *Index)) {
    if (Value != nullptr) {
      *Value = 0;
    }
    return NoNumberBit;
  }
  *Index += 1;
  return ZelHexStringToValue(WordAt(Argv, *Index), Value, NoNumberBit, InvalidBit, TooLargeBit, Limit);
}

UINT32 ZelGetPathParameter(UINTN Argc, CHAR16 **Argv, UINTN *Index) {
  if (Index == nullptr || !HasOperand(Argc, Argv, *Index)) {
    return ZEL_ERR_Z_NO_PATH;
  }
  *Index += 1;
  CONST CHAR16 *Path = WordAt(Argv, *Index);
  for (UINTN Count = 0; Count < ZEL_LOG_DIRECTORY_CHARS; Count++) {
    mZelLog.LogDirectory[Count] = Path[Count];
    if (Path[Count] == 0) {
      return 0;
    }
  }
  FillBytes(mZelLog.LogDirectory, sizeof(mZelLog.LogDirectory), 0);
  return ZEL_ERR_Z_TOO_LARGE;
}

VOID ZelParseParameters(UINTN Argc, CHAR16 **Argv) {
  if (Argv == nullptr || Argc <= 1) {
    mZelConfigParams.ErrorBits |= ZEL_ERR_NO_PARAMETER;
    return;
  }

  for (UINTN Index = 1; Index < Argc; Index++) {
    CONST ZEL_OPTION_WORD *Option = FindOptionWord(WordAt(Argv, Index));
    if (Option == nullptr) {
      mZelConfigParams.ErrorBits |= ZEL_ERR_INVALID_PARAMETER;
      continue;
    }
    ZelRecordOption(Argv, Index, Option->Bit);
    if (Option->Operand == ZelOperandHex) {
      UINT16 Value = 0;
      mZelConfigParams.ErrorBits |=
          ZelGetHexParameter(Argc, Argv, &Index, &Value, Option->NoNumberBit, Option->InvalidBit,
                             Option->TooLargeBit, (UINT16)ZEL_HEX_PARAMETER_LIMIT);
      mZelConfigParams.*(Option->Target) = Value;
    } else if (Option->Operand == ZelOperandPath) {
      mZelConfigParams.ErrorBits |= ZelGetPathParameter(Argc, Argv, &Index);
    }
  }

  ApplyCombinationRules();
}

VOID ZelPrintParameterMessages(CONST CHAR8 *CONST *Table, UINT32 Count) {
  if (mZelConfigParams.ErrorBits == 0) {
    return;
  }
  for (UINT32 Bit = 0; Bit < 32 && Bit < Count; Bit++) {
    if ((mZelConfigParams.ErrorBits & (1U << Bit)) != 0 && Table != nullptr) {
      BOOLEAN Warning = ((ZEL_WARN_ONLY_PATH | ZEL_WARN_HELP_IGNORES) & (1U << Bit)) != 0;
      ZelReportText(ZelKindMark, Warning ? ZelMarkWarning : ZelMarkError, Table[Bit]);
    }
  }
  OutputAscii("\n");
  mZelConfigParams.Flags = ZEL_OPT_HELP;
}

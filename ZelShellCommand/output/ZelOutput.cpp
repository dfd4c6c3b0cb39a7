// The output layer: every text of a ZelConfig run goes to the console and, as
// 8-bit ASCII with CR LF line breaks, into the log buffer that the log file
// receives. Its own errors go to the console only.
#include "../ZelShellCommands.h"

namespace {

CONST CHAR8 kRuleLine[] = "        ----------------------------------------------------------------------\n";
CONST CHAR8 kTitleLine[] = "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n";

// Console formats by width code, with and without the 0x prefix.
CONST CHAR8 *CONST kPrefixedFormats[] = {"0x%02x", "0x%04x", "0x%08x"};
CONST CHAR8 *CONST kPlainFormats[] = {"%02x", "%04x", "%08x"};
CONST UINT8 kDigitsPerWidth[] = {2, 4, 8};
CONST CHAR8 kHexDigits[] = "0123456789ABCDEF";

BOOLEAN IsWidthCode(UINT8 Width) {
  return Width <= DWORD;
}

// Writes the low Digits hex digits of Value, upper case, and returns the
// end of what it wrote.
CHAR8 *PutHexDigits(CHAR8 *At, UINT32 Value, UINT8 Digits) {
  for (; Digits > 0; Digits--) {
    *At++ = kHexDigits[(Value >> ((Digits - 1) * 4)) & 0xF];
  }
  return At;
}

} // namespace

// Volatile stores, so that a wipe of a buffer about to be freed is never
// dropped as a dead store. The aligned middle is filled a word at a time,
// the unaligned ends byte by byte.
VOID FillBytes(VOID *Buffer, UINTN Count, UINT8 Value) {
  if (Buffer == nullptr || Count == 0) {
    return;
  }
  volatile UINT8 *Bytes = static_cast<volatile UINT8 *>(Buffer);
  CONST UINTN Mask = sizeof(UINTN) - 1;
  while (Count != 0 && (reinterpret_cast<UINTN>(Bytes) & Mask) != 0) {
    *Bytes++ = Value;
    Count--;
  }
  // Value in every byte of a word.
  CONST UINTN Word = static_cast<UINTN>(-1) / 0xFF * Value;
  volatile UINTN *Words = reinterpret_cast<volatile UINTN *>(Bytes);
  for (; Count >= sizeof(UINTN); Count -= sizeof(UINTN)) {
    *Words++ = Word;
  }
  Bytes = reinterpret_cast<volatile UINT8 *>(Words);
  while (Count != 0) {
    *Bytes++ = Value;
    Count--;
  }
}

namespace {

// Character Index of a text of 8-bit (taken unsigned) or 16-bit characters.
// Always inlined: it is read for every character that is logged, and the
// sanitizers' checks kept the compiler from inlining it on the host.
__attribute__((always_inline)) inline UINT16 CharAt(CONST VOID *Text, BOOLEAN Wide, UINTN Index) {
  return Wide ? (UINT16) static_cast<CONST CHAR16 *>(Text)[Index]
              : (UINT8) static_cast<CONST CHAR8 *>(Text)[Index];
}

// Converts Source into Destination as log bytes: each CR, LF, CR LF or LF CR
// becomes one CR LF pair; a 16-bit character must have a zero high byte.
// One routine for the wide and the 8-bit texts, so that both log the same
// bytes.
BOOLEAN ToLogBytes(CONST VOID *Source, BOOLEAN Wide, UINT8 *Destination, UINT16 *Length) {
  if (Source == nullptr || Destination == nullptr || Length == nullptr) {
    ZelReportConsoleError("ERROR: Given String Ptr NULL ==> BUG\n");
    return FALSE;
  }
  UINT16 Capacity = *Length;
  UINT16 Count = 0;
  for (UINTN Index = 0;; Index++) {
    UINT16 Character = CharAt(Source, Wide, Index);
    if ((Character & 0xFF00) != 0) {
      ZelReportConsoleError(
          "ERROR: Unicode character (Non-zero High-Byte) -> Conversion to ASCII not possible\n");
      *Length = 0;
      return FALSE;
    }
    if (Character == 0) {
      *Length = Count;
      return TRUE;
    }
    // The character itself, or CR and then LF for a line break.
    UINT8 Byte = (UINT8)Character;
    BOOLEAN Break = (Character == '\r' || Character == '\n');
    if (Break) {
      UINT16 Partner = (Character == '\r') ? '\n' : '\r';
      if (CharAt(Source, Wide, Index + 1) == Partner) {
        Index++;
      }
      Byte = '\r';
    }
    for (;;) {
      if (Count >= Capacity) {
        ZelReportConsoleError("ERROR: String too long -> Increase buffer size\n");
        *Length = 0;
        return FALSE;
      }
      Destination[Count++] = Byte;
      if (!Break) {
        break;
      }
      Break = FALSE;
      Byte = '\n';
    }
  }
}

VOID LogText(CONST VOID *Text, BOOLEAN Wide) {
  UINT8 Area[ZEL_LOG_STRING_CAPACITY];
  UINT16 Length = sizeof(Area);
  if (ToLogBytes(Text, Wide, Area, &Length)) {
    LogAppend(Area, Length);
  }
}

} // namespace

BOOLEAN UnicodeToAscii(CONST CHAR16 *Source, UINT8 *Destination, UINT16 *Length) {
  return ToLogBytes(Source, TRUE, Destination, Length);
}

VOID LogAppend(CONST UINT8 *Bytes, UINT16 Length) {
  if (Bytes == nullptr || Length == 0 || mZelLog.LogBuffer == nullptr) {
    return;
  }
  if ((UINT64)mZelLog.LogBufferUsed + Length > mZelLog.LogBufferSize) {
    LogFlush();
  }
  // A failed flush gives up the log; a chunk larger than the whole buffer
  // cannot be held and is dropped rather than written past its end.
  if (mZelLog.LogBuffer == nullptr || (UINT64)mZelLog.LogBufferUsed + Length > mZelLog.LogBufferSize) {
    return;
  }
  __builtin_memcpy(mZelLog.LogBuffer + mZelLog.LogBufferUsed, Bytes, Length);
  mZelLog.LogBufferUsed += Length;
}

VOID LogString(CONST CHAR16 *Text) {
  LogText(Text, TRUE);
}

VOID LogAscii(CONST CHAR8 *Text) {
  LogText(Text, FALSE);
}

VOID LogHexNumber(UINT32 Value, UINT8 Width, BOOLEAN Prefix) {
  if (!IsWidthCode(Width)) {
    ZelReportConsoleError("ERROR: Number width (BYTE/WORD/DWORD) not valid\n");
    return;
  }
  CHAR8 Text[10];
  CHAR8 *At = Text;
  if (Prefix) {
    *At++ = '0';
    *At++ = 'x';
  }
  At = PutHexDigits(At, Value, kDigitsPerWidth[Width]);
  LogAppend(reinterpret_cast<CONST UINT8 *>(Text), (UINT16)(At - Text));
}

VOID OutputString(CONST CHAR16 *Text) {
  if (Text == nullptr) {
    return;
  }
  AsciiPrint("%s", Text);
  LogString(Text);
}

VOID OutputAscii(CONST CHAR8 *Text) {
  if (Text == nullptr) {
    return;
  }
  AsciiPrintText(Text);
  LogAscii(Text);
  ZEL_REPORT Report = {ZelKindText, 0, 0, 0, 0, Text, nullptr};
  ZelObserve(&Report);
}

VOID ZelShowNumber(UINT32 Value, UINT8 Width, BOOLEAN Prefix) {
  if (!IsWidthCode(Width)) {
    ZelReportConsoleError("ERROR: Number width (BYTE/WORD/DWORD) not valid\n");
    return;
  }
  AsciiPrint(Prefix ? kPrefixedFormats[Width] : kPlainFormats[Width], Value);
  LogHexNumber(Value, Width, Prefix);
  ZEL_REPORT Report = {ZelKindNumber, Prefix, Width, 0, Value, nullptr, nullptr};
  ZelObserve(&Report);
}

VOID ZelShowField(CONST CHAR16 *Label, UINT32 Value, UINT8 Width) {
  AsciiPrint("%s", Label);
  LogString(Label);
  ZelShowNumber(Value, Width, TRUE);
}

VOID ZelShowFieldAscii(CONST CHAR8 *Label, UINT32 Value, UINT8 Width) {
  OutputAscii(Label);
  ZelShowNumber(Value, Width, TRUE);
}

VOID ZelShowClosing(CONST CHAR8 *Closing, BOOLEAN Success) {
  OutputAscii(Closing);
  OutputAscii(Success ? "Success\n" : "ERROR\n");
}

VOID ZelShowSize(CONST CHAR8 *Label, UINT32 Size) {
  ZelShowFieldAscii(Label, Size, DWORD);
  OutputAscii(" bytes\n");
}

VOID ZelShowClosingWithSize(CONST CHAR8 *Closing, BOOLEAN Success, UINT32 Size) {
  OutputAscii(Closing);
  OutputAscii(Success ? "Success" : "ERROR");
  ZelShowSize(", Data Size ", Size);
}

// Each row of the dump is put together whole and then shown and logged in
// one go: a print and a log append for every byte made the dump of a full
// block cost most of a status run.
VOID HexDump(CONST UINT8 *Data, UINTN Length) {
  if (Data == nullptr || Length == 0) {
    return;
  }
  OutputAscii(kRuleLine);
  OutputAscii(kTitleLine);
  OutputAscii(kRuleLine);
  // "        OOOO  " and then "  XX" for each of up to 16 bytes.
  CHAR8 Row[8 + 4 + 2 + 16 * 4 + 1];
  for (UINTN Offset = 0; Offset < Length; Offset += 16) {
    CHAR8 *At = Row;
    for (UINT8 Blank = 0; Blank < 8; Blank++) {
      *At++ = ' ';
    }
    // Four digits: a dump is of one block, at most 4096 bytes.
    At = PutHexDigits(At, (UINT32)Offset, 4);
    *At++ = ' ';
    *At++ = ' ';
    UINTN End = (Length - Offset < 16) ? Length : Offset + 16;
    for (UINTN Index = Offset; Index < End; Index++) {
      *At++ = ' ';
      *At++ = ' ';
      At = PutHexDigits(At, Data[Index], 2);
    }
    *At = 0;
    AsciiPrintText(Row);
    LogAscii(Row);
    OutputAscii("\n");
  }
  OutputAscii(kRuleLine);
}

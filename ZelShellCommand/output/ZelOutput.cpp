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
UINT16 CharAt(CONST VOID *Text, BOOLEAN Wide, UINTN Index) {
  return Wide ? (UINT16) static_cast<CONST CHAR16 *>(Text)[Index]
              : (UINT8) static_cast<CONST CHAR8 *>(Text)[Index];
}

// Converts Source into Destination as log bytes: each CR, LF, CR LF or LF CR
// becomes one CR LF pair; a 16-bit character must have a zero high byte.
// One routine for the wide and the 8-bit texts, so that both log the same
// bytes.
BOOLEAN ToLogBytes(CONST VOID *Source, BOOLEAN Wide, UINT8 *Destination, UINT16 *Length) {
  if (Source == nullptr || Destination == nullptr || Length == nullptr) {
    AsciiPrint("ERROR: Given String Ptr NULL ==> BUG\n");
    return FALSE;
  }
  UINT16 Capacity = *Length;
  UINT16 Count = 0;
  auto Put = [&](UINT8 Byte) -> BOOLEAN {
    if (Count >= Capacity) {
      AsciiPrint("ERROR: String too long -> Increase buffer size\n");
      *Length = 0;
      return FALSE;
    }
    Destination[Count++] = Byte;
    return TRUE;
  };
  for (UINTN Index = 0;; Index++) {
    UINT16 Character = CharAt(Source, Wide, Index);
    if ((Character & 0xFF00) != 0) {
      AsciiPrint("ERROR: Unicode character (Non-zero High-Byte) -> Conversion to ASCII not possible\n");
      *Length = 0;
      return FALSE;
    }
    if (Character == 0) {
      *Length = Count;
      return TRUE;
    }
    if (Character == '\r' || Character == '\n') {
      UINT16 Partner = (Character == '\r') ? '\n' : '\r';
      if (CharAt(Source, Wide, Index + 1) == Partner) {
        Index++;
      }
      if (!Put('\r') || !Put('\n')) {
        return FALSE;
      }
      continue;
    }
    if (!Put((UINT8)Character)) {
      return FALSE;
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
  UINT8 *To = mZelLog.LogBuffer + mZelLog.LogBufferUsed;
  for (UINT16 Index = 0; Index < Length; Index++) {
    To[Index] = Bytes[Index];
  }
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
    AsciiPrint("ERROR: Number width (BYTE/WORD/DWORD) not valid\n");
    return;
  }
  UINT8 Text[10];
  UINT16 Length = 0;
  if (Prefix) {
    Text[Length++] = '0';
    Text[Length++] = 'x';
  }
  UINT8 Digits = kDigitsPerWidth[Width];
  for (UINT8 Index = Digits; Index > 0; Index--) {
    Text[Length++] = (UINT8)kHexDigits[(Value >> ((Index - 1) * 4)) & 0xF];
  }
  LogAppend(Text, Length);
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
  AsciiPrint("%a", Text);
  LogAscii(Text);
  ZEL_REPORT Report = {ZelKindText, 0, 0, 0, 0, Text, nullptr};
  ZelObserve(&Report);
}

VOID ZelShowNumber(UINT32 Value, UINT8 Width, BOOLEAN Prefix) {
  if (!IsWidthCode(Width)) {
    AsciiPrint("ERROR: Number width (BYTE/WORD/DWORD) not valid\n");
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

VOID HexDump(CONST UINT8 *Data, UINTN Length) {
  if (Data == nullptr || Length == 0) {
    return;
  }
  OutputAscii(kRuleLine);
  OutputAscii(kTitleLine);
  OutputAscii(kRuleLine);
  for (UINTN Offset = 0; Offset < Length; Offset += 16) {
    AsciiPrint("        %04X  ", (UINT32)Offset);
    LogAscii("        ");
    LogHexNumber((UINT32)Offset, WORD, FALSE);
    LogAscii("  ");
    UINTN End = (Length - Offset < 16) ? Length : Offset + 16;
    for (UINTN Index = Offset; Index < End; Index++) {
      AsciiPrint("  %02X", (UINT32)Data[Index]);
      LogAscii("  ");
      LogHexNumber(Data[Index], BYTE, FALSE);
    }
    OutputAscii("\n");
  }
  OutputAscii(kRuleLine);
}

/*
 * Expands a format string one character at a time and hands each output character to the caller's
 * sink, so only the digits of one number are held here. Both entry points run the same template
 * and differ only in the width of the format's characters. Line ends and buffering belong to the
 * sink, which gets no end signal: a caller whose sink collects characters must write out the rest
 * afterwards.
 */
#include "Format.h"

namespace {

// The digits of every base up to 16.
CONST CHAR8 kDigits[] = "0123456789ABCDEF";

VOID PutNumber(ZEL_FORMAT_SINK *Sink, UINT64 Value, UINT32 Base, UINTN Width, BOOLEAN ZeroPad,
               BOOLEAN Negative) {
  // The longest number is 2^64-1 in decimal, 20 digits, so 24 places are enough.
  CHAR16 Digits[24];
  UINTN Count = 0;
  // Digits come out lowest first and are sent backwards below; testing at the end gives zero its
  // one digit.
  do {
    Digits[Count++] = (CHAR16)kDigits[Value % Base];
    Value /= Base;
  } while (Value != 0 && Count < sizeof(Digits) / sizeof(Digits[0]));
  UINTN Length = Count + (Negative ? 1 : 0);
  // The sign goes before zeros but after spaces: -5 at width 4 becomes "-005" or "  -5".
  if (Negative && ZeroPad) {
    Sink->Put(Sink, u'-');
  }
  for (; Length < Width; Length++) {
    Sink->Put(Sink, ZeroPad ? u'0' : u' ');
  }
  if (Negative && !ZeroPad) {
    Sink->Put(Sink, u'-');
  }
  while (Count > 0) {
    Sink->Put(Sink, Digits[--Count]);
  }
}

// One format character as UCS-2: an 8-bit one is taken unsigned, so that
// the bytes 0x80-0xFF become U+0080-U+00FF.
CHAR16 Widen(CHAR8 Character) {
  return (CHAR16)(UINT8)Character;
}
CHAR16 Widen(CHAR16 Character) {
  return Character;
}

template <typename CharT> VOID FormatAny(ZEL_FORMAT_SINK *Sink, CONST CharT *Format, va_list Args) {
  if (Format == nullptr) {
    return;
  }
  for (CONST CharT *P = Format; *P != 0; P++) {
    if (*P != '%') {
      Sink->Put(Sink, Widen(*P));
      continue;
    }
    P++;
    BOOLEAN ZeroPad = FALSE;
    BOOLEAN Long = FALSE;
    UINTN Width = 0;
    if (*P == '0') {
      ZeroPad = TRUE;
      P++;
    }
    while (*P >= '0' && *P <= '9') {
      Width = Width * 10 + (UINTN)(*P - '0');
      P++;
    }
    if (*P == 'l') {
      Long = TRUE;
      P++;
    }
    switch (*P) {
    case 'x':
    case 'X': {
      UINT64 Value = Long ? va_arg(Args, UINT64) : (UINT64)va_arg(Args, UINT32);
      PutNumber(Sink, Value, 16, Width, ZeroPad, FALSE);
      break;
    }
    case 'u': {
      UINT64 Value = Long ? va_arg(Args, UINT64) : (UINT64)va_arg(Args, UINT32);
      PutNumber(Sink, Value, 10, Width, ZeroPad, FALSE);
      break;
    }
    case 'd': {
      INT64 Value = Long ? va_arg(Args, INT64) : (INT64)va_arg(Args, INT32);
      // Negating as unsigned keeps the smallest INT64 defined, with magnitude 2^63.
      UINT64 Magnitude = Value < 0 ? (UINT64)0 - (UINT64)Value : (UINT64)Value;
      PutNumber(Sink, Magnitude, 10, Width, ZeroPad, Value < 0);
      break;
    }
    case 's': {
      // A null string prints nothing, and a width is parsed but not applied to strings.
      CONST CHAR16 *Text = va_arg(Args, CONST CHAR16 *);
      for (; Text != nullptr && *Text != 0; Text++) {
        Sink->Put(Sink, *Text);
      }
      break;
    }
    case 'a': {
      CONST CHAR8 *Text = va_arg(Args, CONST CHAR8 *);
      for (; Text != nullptr && *Text != 0; Text++) {
        Sink->Put(Sink, (CHAR16)(UINT8)*Text);
      }
      break;
    }
    case 'c':
      Sink->Put(Sink, (CHAR16)va_arg(Args, UINT32));
      break;
    case '%':
      Sink->Put(Sink, u'%');
      break;
    // The format ended inside a conversion; going on would step past its terminator.
    case 0:
      return;
    // An unknown conversion takes no argument and loses its flags: "%5q" shows "%q".
    default:
      Sink->Put(Sink, u'%');
      Sink->Put(Sink, Widen(*P));
      break;
    }
  }
}

} // namespace

VOID ZelFormatWide(ZEL_FORMAT_SINK *Sink, CONST CHAR16 *Format, va_list Args) {
  FormatAny(Sink, Format, Args);
}

VOID ZelFormatAscii(ZEL_FORMAT_SINK *Sink, CONST CHAR8 *Format, va_list Args) {
  FormatAny(Sink, Format, Args);
}

// Print and AsciiPrint: formatted text to the console, each LF written as
// CR LF, in chunks of a small stack buffer so that no memory is allocated.
// AsciiPrint takes an 8-bit format and widens each character once, here, on
// its way to ConOut, so that the image keeps its texts at one byte a
// character. AsciiPrintText shows an 8-bit text as it stands.
#include "Format.h"
#include "Platform.h"

extern EFI_SYSTEM_TABLE *mSystemTable;

namespace {

constexpr UINTN kChunkChars = 128;

struct CONSOLE_SINK {
  ZEL_FORMAT_SINK Base;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  CHAR16 Chunk[kChunkChars + 1];
  UINTN Used;
  UINTN Total;
};

VOID FlushChunk(CONSOLE_SINK *Sink) {
  if (Sink->Used == 0) {
    return;
  }
  Sink->Chunk[Sink->Used] = 0;
  if (Sink->ConOut != nullptr && Sink->ConOut->OutputString != nullptr) {
    Sink->ConOut->OutputString(Sink->ConOut, Sink->Chunk);
  }
  Sink->Used = 0;
}

VOID PutRaw(CONSOLE_SINK *Sink, CHAR16 Character) {
  if (Sink->Used == kChunkChars) {
    FlushChunk(Sink);
  }
  Sink->Chunk[Sink->Used++] = Character;
  Sink->Total++;
}

VOID PutConsole(ZEL_FORMAT_SINK *Base, CHAR16 Character) {
  CONSOLE_SINK *Sink = reinterpret_cast<CONSOLE_SINK *>(Base);
  if (Character == u'\n') {
    PutRaw(Sink, u'\r');
  }
  PutRaw(Sink, Character);
}

// A console sink on the current invocation's system table (or the image's
// when there is none).
VOID OpenConsoleSink(CONSOLE_SINK *Sink) {
  EFI_SYSTEM_TABLE *SystemTable = mSystemTable != nullptr ? mSystemTable : gST;
  Sink->Base.Put = PutConsole;
  Sink->ConOut = SystemTable != nullptr ? SystemTable->ConOut : nullptr;
  Sink->Used = 0;
  Sink->Total = 0;
}

// Formats through the given formatter into a console sink.
template <typename CharT>
UINTN PrintToConsole(VOID (*Formatter)(ZEL_FORMAT_SINK *, CONST CharT *, va_list), CONST CharT *Format,
                     va_list Args) {
  CONSOLE_SINK Sink;
  OpenConsoleSink(&Sink);
  Formatter(&Sink.Base, Format, Args);
  FlushChunk(&Sink);
  return Sink.Total;
}

} // namespace

UINTN Print(CONST CHAR16 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Total = PrintToConsole(ZelFormatWide, Format, Args);
  va_end(Args);
  return Total;
}

UINTN AsciiPrint(CONST CHAR8 *Format, ...) {
  va_list Args;
  va_start(Args, Format);
  UINTN Total = PrintToConsole(ZelFormatAscii, Format, Args);
  va_end(Args);
  return Total;
}

// Fills the chunk straight from the text, with the count kept in a local:
// most of what a run shows comes this way, and going through the sink's
// routine for each character cost a tenth of a run on the host.
UINTN AsciiPrintText(CONST CHAR8 *Text) {
  CONSOLE_SINK Sink;
  OpenConsoleSink(&Sink);
  while (Text != nullptr && *Text != 0) {
    UINTN Used = 0;
    // A LF takes two places: stop while both still fit.
    for (; *Text != 0 && Used < kChunkChars - 1; Text++) {
      if (*Text == '\n') {
        Sink.Chunk[Used++] = u'\r';
      }
      Sink.Chunk[Used++] = (CHAR16)(UINT8)*Text;
    }
    Sink.Used = Used;
    Sink.Total += Used;
    FlushChunk(&Sink);
  }
  return Sink.Total;
}

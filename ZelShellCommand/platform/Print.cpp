// Print and AsciiPrint: formatted text to the console, each LF written as
// CR LF, in chunks of a small stack buffer so that no memory is allocated.
// AsciiPrint takes an 8-bit format and widens each character once, here, on
// its way to ConOut, so that the image keeps its texts at one byte a
// character.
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

// Formats through the given formatter into a console sink of the current
// invocation's system table (or the image's when there is none).
template <typename CharT>
UINTN PrintToConsole(VOID (*Formatter)(ZEL_FORMAT_SINK *, CONST CharT *, va_list), CONST CharT *Format,
                     va_list Args) {
  EFI_SYSTEM_TABLE *SystemTable = mSystemTable != nullptr ? mSystemTable : gST;
  CONSOLE_SINK Sink;
  Sink.Base.Put = PutConsole;
  Sink.ConOut = SystemTable != nullptr ? SystemTable->ConOut : nullptr;
  Sink.Used = 0;
  Sink.Total = 0;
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

// DEBUG: ASCII trace lines to the debug channel, formatted in a stack buffer
// and handed to the build's byte sink.
#include "Format.h"
#include "Platform.h"

namespace {

constexpr UINTN kLineBytes = 256;

struct DEBUG_SINK {
  ZEL_FORMAT_SINK Base;
  CHAR8 Line[kLineBytes];
  UINTN Used;
};

VOID PutDebug(ZEL_FORMAT_SINK *Base, CHAR16 Character) {
  DEBUG_SINK *Sink = reinterpret_cast<DEBUG_SINK *>(Base);
  if (Sink->Used == kLineBytes) {
    ZelPlatformDebugWrite(Sink->Line, Sink->Used);
    Sink->Used = 0;
  }
  Sink->Line[Sink->Used++] = (Character < 0x80) ? (CHAR8)Character : '?';
}

} // namespace

VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...) {
  if ((ErrorLevel & DEBUG_ERROR) == 0) {
    return;
  }
  DEBUG_SINK Sink;
  Sink.Base.Put = PutDebug;
  Sink.Used = 0;
  va_list Args;
  va_start(Args, Format);
  ZelFormatAscii(&Sink.Base, Format, Args);
  va_end(Args);
  if (Sink.Used != 0) {
    ZelPlatformDebugWrite(Sink.Line, Sink.Used);
  }
}

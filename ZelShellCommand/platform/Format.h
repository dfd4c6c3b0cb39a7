// The one formatter behind Print and DEBUG: walks a format of CHAR16 or CHAR8
// characters and hands every output character to a sink.
#pragma once

#include <stdarg.h>

#include "Uefi.h"

struct ZEL_FORMAT_SINK {
  VOID (*Put)(ZEL_FORMAT_SINK *Sink, CHAR16 Character);
};

VOID ZelFormatWide(ZEL_FORMAT_SINK *Sink, CONST CHAR16 *Format, va_list Args);
VOID ZelFormatAscii(ZEL_FORMAT_SINK *Sink, CONST CHAR8 *Format, va_list Args);

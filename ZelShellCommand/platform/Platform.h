// The thin services the driver's code calls: formatted console output, debug
// trace lines, the microsecond delay, string comparison and the image-wide
// firmware pointers. Nothing outside this directory talks to the firmware
// except through these routines and the environment pointers of an invocation.
#pragma once

#include "Uefi.h"

// Image-wide pointers, set by the image entry before anything else runs.
extern EFI_HANDLE gImageHandle;
extern EFI_SYSTEM_TABLE *gST;
extern EFI_BOOT_SERVICES *gBS;
extern EFI_RUNTIME_SERVICES *gRT;

// Formatted output to the console of the current invocation's system table
// (mSystemTable, or the image's when there is none). Conversions: %x %X with
// optional zero flag and width (hex digits always upper case), %d %u, %s
// (CHAR16 string), %a (ASCII string), %c, %%; an 'l' flag takes a 64-bit
// value. Each LF is written as CR LF.
UINTN Print(CONST CHAR16 *Format, ...);
// Print's twin for 8-bit texts: the same conversions on an ASCII format, each
// character widened to UCS-2 on its way to the console, each LF written as
// CR LF. Bytes 0x80-0xFF become the characters U+0080-U+00FF.
UINTN AsciiPrint(CONST CHAR8 *Format, ...);
// An 8-bit text shown as it stands: the console characters of
// AsciiPrint("%a", Text) without a walk through the formatter, for the fixed
// texts and dump rows that make up most of what a run shows.
UINTN AsciiPrintText(CONST CHAR8 *Text);

// Debug channel. DEBUG((DEBUG_ERROR, "...", ...)) takes an ASCII format with
// the conversions of Print (%a for ASCII strings). In the driver image the
// lines are written only in a debug build: to I/O port 0x402 on x64, to a
// shared-memory trace buffer on AArch64 (see ImageCpu.cpp); on the host they
// go to the emulator's debug sink.
#define DEBUG_ERROR 0x80000000U
VOID DebugPrint(UINTN ErrorLevel, CONST CHAR8 *Format, ...);
#if defined(ZEL_IMAGE) && !defined(ZEL_DEBUG)
// Release image: the call is compiled but never made, so its arguments stay
// checked and count as used.
#define DEBUG(Expression)                                                                                    \
  do {                                                                                                       \
    if (0) {                                                                                                 \
      DebugPrint Expression;                                                                                 \
    }                                                                                                        \
  } while (0)
#else
#define DEBUG(Expression)                                                                                    \
  do {                                                                                                       \
    DebugPrint Expression;                                                                                   \
  } while (0)
#endif

// Busy delay through the boot services' Stall.
UINTN MicroSecondDelay(UINTN MicroSeconds);

// Exact, case-sensitive comparison of two NUL-terminated UCS-2 strings.
INTN StrCmp(CONST CHAR16 *FirstString, CONST CHAR16 *SecondString);

// Stops the processor for good; used when a system reset returned.
[[noreturn]] VOID CpuDeadLoop(VOID);

// The byte sink of the debug channel, provided per build.
VOID ZelPlatformDebugWrite(CONST CHAR8 *Bytes, UINTN Length);

// AArch64 debug image (and host tests): appends bytes to the shared-memory
// trace buffer, when the machine has one (TraceBuffer.cpp). The device is
// looked for once, at the first write; on the host, ZelTraceBufferForget
// makes the next write look again.
VOID ZelTraceBufferWrite(CONST CHAR8 *Bytes, UINTN Length);
VOID ZelTraceBufferForget(VOID);

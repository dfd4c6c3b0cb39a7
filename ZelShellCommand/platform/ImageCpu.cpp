// The only code of the driver image that knows the processor: the debug
// channel's byte sink and the dead loop, chosen when the image is compiled.
//
// x64: the debug build writes its trace lines to I/O port 0x402, which QEMU's
// isa-debugcon captures and which nothing decodes on a server board.
// AArch64: there is no such port, the board's UART is the console the
// commands print on, and semihosting faults on a board without a debugger;
// the debug build writes into a trace buffer on a shared-memory PCI device
// instead (TraceBuffer.cpp), and only when one is there.
#include "Platform.h"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "The driver image is built for x64 and AArch64 only"
#endif

VOID ZelPlatformDebugWrite(CONST CHAR8 *Bytes, UINTN Length) {
#if defined(ZEL_DEBUG) && defined(__x86_64__)
  for (UINTN Index = 0; Index < Length; Index++) {
    __asm__ __volatile__("outb %0, %1" : : "a"((UINT8)Bytes[Index]), "Nd"((UINT16)0x402));
  }
#elif defined(ZEL_DEBUG) && defined(__aarch64__)
  ZelTraceBufferWrite(Bytes, Length);
#else
  (void)Bytes;
  (void)Length;
#endif
}

[[noreturn]] VOID CpuDeadLoop(VOID) {
  for (;;) {
#if defined(__x86_64__)
    __asm__ __volatile__("pause");
#else
    __asm__ __volatile__("yield");
#endif
  }
}

// What a freestanding driver image needs besides the firmware: the memory
// routines the compiler may call. The CPU's own pieces are in ImageCpu.cpp.
#include "Platform.h"

extern "C" {

void *memset(void *Destination, int Value, size_t Count) {
  volatile UINT8 *Bytes = static_cast<volatile UINT8 *>(Destination);
  while (Count-- != 0) {
    *Bytes++ = (UINT8)Value;
  }
  return Destination;
}

void *memcpy(void *Destination, const void *Source, size_t Count) {
  volatile UINT8 *To = static_cast<volatile UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  while (Count-- != 0) {
    *To++ = *From++;
  }
  return Destination;
}

void *memmove(void *Destination, const void *Source, size_t Count) {
  volatile UINT8 *To = static_cast<volatile UINT8 *>(Destination);
  const UINT8 *From = static_cast<const UINT8 *>(Source);
  if (To < From) {
    while (Count-- != 0) {
      *To++ = *From++;
    }
  } else {
    while (Count-- != 0) {
      To[Count] = From[Count];
    }
  }
  return Destination;
}

int memcmp(const void *First, const void *Second, size_t Count) {
  const UINT8 *A = static_cast<const UINT8 *>(First);
  const UINT8 *B = static_cast<const UINT8 *>(Second);
  for (; Count != 0; Count--, A++, B++) {
    if (*A != *B) {
      return (int)*A - (int)*B;
    }
  }
  return 0;
}

// The MSVC-style target references this symbol whenever floating point could
// be used; the driver uses none.
int _fltused = 0;
}

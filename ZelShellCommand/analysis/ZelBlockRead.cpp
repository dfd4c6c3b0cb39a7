// Bounded reads of the block under analysis. The block comes from the
// variable and is untrusted; the buffer it sits in holds undefined bytes
// beyond what the read returned. Every read of the block goes through these
// routines, which treat any byte at or beyond the end of the data as 0.
#include "../ZelShellCommands.h"

namespace {
CONST UINT8 *mBlockStart = nullptr;
UINTN mBlockSize = 0;
} // namespace

VOID ZelSetAnalysisBounds(CONST UINT8 *Data, UINTN DataSize) {
  mBlockStart = Data;
  mBlockSize = (Data == nullptr) ? 0 : DataSize;
}

UINT8 ZelBlockByte(CONST UINT8 *Address) {
  if (mBlockStart == nullptr || Address < mBlockStart) {
    return 0;
  }
  UINTN Offset = (UINTN)(Address - mBlockStart);
  return Offset < mBlockSize ? mBlockStart[Offset] : (UINT8)0;
}

UINT16 ZelBlockWord(CONST UINT8 *Address) {
  return (UINT16)(ZelBlockByte(Address) | ((UINT16)ZelBlockByte(Address + 1) << 8));
}

UINT32 ZelBlockDword(CONST UINT8 *Address) {
  return (UINT32)ZelBlockWord(Address) | ((UINT32)ZelBlockWord(Address + 2) << 16);
}

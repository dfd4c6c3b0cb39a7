// Fuzz target: "ZelConfig -s" or "ZelConfig -s -a" on arbitrary contents of
// the request variable, 0 to 4200 bytes. The input's first byte chooses the
// command line (its lowest bit set: -s -a), so that each input is one whole
// run; the rest is the variable's value. No value leaves the variable
// absent, since a UEFI variable cannot hold no data. The run must pass the
// checks of every status run and leave the variable as it was.
#include <cstdint>
#include <string>
#include <vector>

#include "ReadTailGuard.h"
#include "StatusRun.h"

namespace {

constexpr size_t kMaxInput = 4200;

zelfuzz::ExpectedRead ReadOf(size_t Size) {
  if (Size == 0) {
    return {EFI_NOT_FOUND};
  }
  return Size > ZEL_MAX_DATA_SIZE_PER_STORAGE ? zelfuzz::ExpectedRead{EFI_BUFFER_TOO_SMALL}
                                              : zelfuzz::ExpectedRead{EFI_SUCCESS, Size};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const zelfuzz::StatusInput In = zelfuzz::StatusInput::Of(Data, Size);
  if (In.Size > kMaxInput) {
    return 0;
  }
  zelfuzz::Session &S = zelfuzz::Session::Get();
  static const bool Guarded = (zelfuzz::ReadTailGuard::Install(S.Plat()), true);
  (void)Guarded;
  // One buffer for every input, so that putting the variable in place costs
  // no allocation of its own.
  static std::vector<uint8_t> Block;
  Block.assign(In.Data, In.Data + In.Size);
  const zelfuzz::InputName Input{In.Size};
  if (Block.empty()) {
    S.DeleteVariable();
  } else {
    S.SetVariable(Block);
  }
  zelfuzz::RunStatus(S, In.Advanced, ReadOf(In.Size), Input);
  zelfuzz::Check(S.VariableIs(Block), "a status run changed the variable", [&] { return Input.Text(); });
  return 0;
}

// Keys from a live source polled at each read (zel-shell's terminal): the
// source returns 0 when no key is waiting.
#pragma once

#include <functional>

#include "backends/Backends.h"

namespace host {

class PolledKeys : public KeySource {
public:
  explicit PolledKeys(std::function<CHAR16()> Source) : Source_(std::move(Source)) {}
  CHAR16 Poll() override { return Source_ ? Source_() : 0; }

private:
  std::function<CHAR16()> Source_;
};

} // namespace host

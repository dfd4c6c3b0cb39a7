// Keys from a file descriptor: the terminal in raw mode, or the bytes of a
// pipe or file on stdin. Each poll takes one waiting byte without blocking;
// LF counts as Enter; at the end of input no key arrives any more.
#pragma once

#include "backends/Backends.h"

namespace host {

class FdKeys : public KeySource {
public:
  explicit FdKeys(int Fd) : Fd_(Fd) {}
  CHAR16 Poll() override;

private:
  int Fd_;
  bool Ended_ = false;
};

} // namespace host

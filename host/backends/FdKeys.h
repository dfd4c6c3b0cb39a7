// Keys from a file descriptor: the terminal in raw mode, or the bytes of a
// pipe or file on stdin. Each poll takes one waiting byte without blocking;
// LF counts as Enter; at the end of input no key arrives any more, and a
// pipe or file says so (Ended) as soon as its end is reached, so that a
// countdown need not wait for a key that cannot come. A terminal never ends.
#pragma once

#include "backends/Backends.h"

namespace host {

class FdKeys : public KeySource {
public:
  explicit FdKeys(int Fd);
  CHAR16 Poll() override;
  bool Ended() override;

private:
  // Reads one waiting byte into Ahead_ (or notes the end); never blocks.
  void Look();

  int Fd_;
  bool Terminal_ = false;
  bool Ended_ = false;
  int Ahead_ = -1; // a byte read ahead by Ended, not yet polled
};

} // namespace host

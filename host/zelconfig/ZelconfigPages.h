// ZelConfig's help pages (-h) when stdout is not a terminal (zelconfig -h |
// less, zelconfig -h > file): no key is awaited, each page's countdown ends
// at once, so the console and the log show every page as after countdowns
// that expired, and the terminal on stdin is left to the reader of the
// pages (less gets its keys, not zelconfig).
#pragma once

#include <string>
#include <vector>

#include "backends/Backends.h"

namespace zelconfig {

// True when the command line shows the help pages and stdout is no terminal.
bool PagesWithoutKeys(const std::vector<std::string> &Args, bool StdoutTerminal);

// A key input that has ended: no key can come.
class EndedKeys : public host::KeySource {
public:
  CHAR16 Poll() override { return 0; }
  bool Ended() override { return true; }
};

} // namespace zelconfig

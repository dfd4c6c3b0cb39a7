// A console that keeps the exact UCS-2 stream it receives (tests, fuzzing).
#pragma once

#include "backends/Backends.h"

namespace host {

class CaptureConsole : public ConsoleSink {
public:
  void Write(const CHAR16 *Text) override { Text_ += Text; }
  std::u16string *Captured() override { return &Text_; }

private:
  std::u16string Text_;
};

} // namespace host

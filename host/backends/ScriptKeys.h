// Keys from a script: one character per prompt, taken at each Reset of the
// input, is waiting for the prompt's first poll; '.' means no key arrives.
// When the script runs out, no key arrives.
#pragma once

#include "backends/Backends.h"

namespace host {

class ScriptKeys : public KeySource {
public:
  explicit ScriptKeys(std::string Keys) : Keys_(std::move(Keys)) {}
  void Reset() override {
    Pending_ = 0;
    if (Next_ < Keys_.size()) {
      char Key = Keys_[Next_++];
      Pending_ = Key == '.' ? 0 : static_cast<CHAR16>(static_cast<uint8_t>(Key));
    }
  }
  CHAR16 Poll() override {
    CHAR16 Key = Pending_;
    Pending_ = 0;
    return Key;
  }
  void PowerCycle() override { Pending_ = 0; }

private:
  std::string Keys_;
  size_t Next_ = 0;
  CHAR16 Pending_ = 0;
};

} // namespace host

// zel-shell's --nvram store: the variables in memory, loaded from a text
// file of "NAME GUID-BYTES ATTRIBUTES HEX" lines and written back, non-volatile
// ones only, at every Flush.
#pragma once

#include "backends/MemoryVariables.h"

namespace host {

class NvramFileVariables : public MemoryVariables {
public:
  explicit NvramFileVariables(std::string Path) : Path_(std::move(Path)) {}
  // A missing file is an empty store; false with the message ("FILE:LINE:
  // what") for the first line that is not a variable: every field in
  // hexadecimal digits only, the GUID's 16 bytes and the data in pairs.
  bool Load(std::string *Error);
  bool Flush(std::string *Error) override;

private:
  bool WriteByRename(const std::string &Text, std::string *Error);
  std::string Path_;
};

} // namespace host

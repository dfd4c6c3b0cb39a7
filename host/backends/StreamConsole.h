// A console on a host stream (stdout) as UTF-8. With LF line ends each
// CR LF becomes LF, the convention of Linux tools, so that grep and awk see
// whole lines; a CR on its own (a line redrawn in place) is kept.
#pragma once

#include <ostream>

#include "backends/Backends.h"

namespace host {

class StreamConsole : public ConsoleSink {
public:
  enum class LineEnds { Kept, Lf };
  StreamConsole(std::ostream &Out, LineEnds Ends) : Out_(Out), Ends_(Ends) {}
  ~StreamConsole() override;
  void Write(const CHAR16 *Text) override;

private:
  std::ostream &Out_;
  LineEnds Ends_;
  bool PendingCr_ = false;
};

} // namespace host

// The terminal behind the keys of a run. In raw mode each key arrives as it
// is typed, without echo, and a read never waits; out of it the terminal has
// its own mode again (line editing, echo). Whatever mode was set, the one the
// terminal had at the start is put back on every way out: the end of this
// object, exit(), SIGINT, SIGTERM, SIGHUP and SIGPIPE. Ctrl-Z (SIGTSTP) gives
// the terminal its own mode back while the job is stopped, and SIGCONT sets
// the raw mode again when the job continues in the foreground. Only one may
// exist at a time.
#pragma once

#include <termios.h>

namespace host {

class TerminalMode {
public:
  // Does nothing when Fd is not a terminal (a pipe's or file's bytes are the
  // keys as they come).
  explicit TerminalMode(int Fd);
  ~TerminalMode();
  TerminalMode(const TerminalMode &) = delete;
  TerminalMode &operator=(const TerminalMode &) = delete;

  bool IsTerminal() const { return Terminal_; }
  void SetRaw(bool Raw);

private:
  bool Terminal_ = false;
};

} // namespace host

#include "backends/TerminalMode.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

namespace host {

namespace {

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// Signal handlers and exit() reach the terminal through these.
int gFd = -1;
termios gStart{};
volatile sig_atomic_t gChanged = 0;
void (*gPrevious[kSignalCount])(int) = {};

void Restore() {
  if (gChanged != 0) {
    tcsetattr(gFd, TCSANOW, &gStart);
    gChanged = 0;
  }
}

void RestoreAndDie(int Signal) {
  Restore();
  std::signal(Signal, SIG_DFL);
  std::raise(Signal);
}

} // namespace

TerminalMode::TerminalMode(int Fd) {
  if (isatty(Fd) == 0 || tcgetattr(Fd, &gStart) != 0) {
    return;
  }
  Terminal_ = true;
  gFd = Fd;
  static bool Registered = std::atexit(Restore) == 0;
  (void)Registered;
  for (size_t I = 0; I < kSignalCount; I++) {
    gPrevious[I] = std::signal(kSignals[I], RestoreAndDie);
  }
}

TerminalMode::~TerminalMode() {
  if (!Terminal_) {
    return;
  }
  Restore();
  for (size_t I = 0; I < kSignalCount; I++) {
    std::signal(kSignals[I], gPrevious[I]);
  }
  gFd = -1;
}

void TerminalMode::SetRaw(bool Raw) {
  if (!Terminal_) {
    return;
  }
  if (!Raw) {
    Restore();
    return;
  }
  termios Mode = gStart;
  Mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  Mode.c_cc[VMIN] = 0;
  Mode.c_cc[VTIME] = 0;
  gChanged = 1;
  tcsetattr(gFd, TCSANOW, &Mode);
}

} // namespace host

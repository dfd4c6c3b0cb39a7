#include "backends/TerminalMode.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

// The raw mode set last, to set again when a stopped run continues.
termios gRaw{};
struct sigaction gPreviousStop {
}, gPreviousContinue{};

// Sets the raw mode again when the run is the terminal's foreground job
// (a job continued in the background leaves the terminal to the shell), or
// when the terminal is not its controlling one (no job control there).
void RawAgain() {
  const pid_t Foreground = tcgetpgrp(gFd);
  if (gChanged != 0 && (Foreground == getpgrp() || Foreground < 0)) {
    tcsetattr(gFd, TCSANOW, &gRaw);
  }
}

// Ctrl-Z: the terminal gets its own mode back before the job stops, and
// the raw mode again when it continues; a prompt's countdown goes on.
void StopWithTerminalRestored(int) {
  const int Errno = errno;
  if (gChanged != 0) {
    tcsetattr(gFd, TCSANOW, &gStart);
  }
  // SIGSTOP stops the job even where the shell left its group orphaned.
  kill(getpid(), SIGSTOP);
  RawAgain();
  errno = Errno;
}

void ContinueRaw(int) {
  const int Errno = errno;
  RawAgain();
  errno = Errno;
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
  struct sigaction Stop {
  }, Continue{};
  Stop.sa_handler = StopWithTerminalRestored;
  Continue.sa_handler = ContinueRaw;
  sigemptyset(&Stop.sa_mask);
  sigemptyset(&Continue.sa_mask);
  Stop.sa_flags = Continue.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &Stop, &gPreviousStop);
  sigaction(SIGCONT, &Continue, &gPreviousContinue);
}

TerminalMode::~TerminalMode() {
  if (!Terminal_) {
    return;
  }
  Restore();
  for (size_t I = 0; I < kSignalCount; I++) {
    std::signal(kSignals[I], gPrevious[I]);
  }
  sigaction(SIGTSTP, &gPreviousStop, nullptr);
  sigaction(SIGCONT, &gPreviousContinue, nullptr);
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
  gRaw = Mode;
  gChanged = 1;
  tcsetattr(gFd, TCSANOW, &Mode);
}

} // namespace host

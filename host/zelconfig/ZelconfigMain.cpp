// zelconfig's main: the terminal. While ZelConfig runs, a terminal on stdin
// is in raw mode (each key arrives as it is typed, without echo), and it is
// put back on every way out: the normal end, an error, SIGINT, SIGTERM.
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zelconfig/ZelconfigRun.h"

namespace {

bool gRaw = false;
termios gCooked{};

void RestoreTerminal() {
  if (gRaw) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gCooked);
    gRaw = false;
  }
}

void OnSignal(int Signal) {
  RestoreTerminal();
  std::signal(Signal, SIG_DFL);
  std::raise(Signal);
}

void EnterRawMode() {
  if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &gCooked) != 0) {
    return; // not a terminal: its bytes are the keys as they come
  }
  std::atexit(RestoreTerminal);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGHUP, OnSignal);
  termios Raw = gCooked;
  Raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  Raw.c_cc[VMIN] = 0;
  Raw.c_cc[VTIME] = 0;
  gRaw = tcsetattr(STDIN_FILENO, TCSANOW, &Raw) == 0;
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  if (zelconfig::WantsKeys(Args)) {
    EnterRawMode();
  }
  int Status = zelconfig::RunZelconfig(Args, zelconfig::Environment{}, std::cout, std::cerr);
  std::cout.flush();
  RestoreTerminal();
  return Status;
}

// zel-shell: runs UEFI Shell command lines on the emulated platform with the
// ZelShellCommands driver loaded (see --help). This file adds the terminal:
// unbuffered line reading at the prompt, and raw key input while a command
// runs, so that a key prompt's countdown sees each key as it is typed.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "shell/ZelShellSession.h"

namespace {

bool gTerminal = false;
termios gCooked{};

void RestoreTerminal() {
  if (gTerminal) {
    tcsetattr(STDIN_FILENO, TCSANOW, &gCooked);
  }
}

void OnSignal(int Signal) {
  RestoreTerminal();
  std::signal(Signal, SIG_DFL);
  std::raise(Signal);
}

// Keys arrive one by one without echo while a command runs; lines are read
// with the terminal's own editing at the prompt.
void SetRaw(bool Raw) {
  if (!gTerminal) {
    return;
  }
  termios Mode = gCooked;
  if (Raw) {
    Mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    Mode.c_cc[VMIN] = 0;
    Mode.c_cc[VTIME] = 0;
  }
  tcsetattr(STDIN_FILENO, TCSANOW, &Mode);
}

// One line from stdin, read byte by byte so that nothing typed ahead is
// buffered away from the key reader.
bool ReadLine(std::string &Line) {
  Line.clear();
  char C = 0;
  while (true) {
    ssize_t Got = read(STDIN_FILENO, &C, 1);
    if (Got <= 0) {
      return !Line.empty();
    }
    if (C == '\n') {
      return true;
    }
    Line += C;
  }
}

// A key waiting on stdin, 0 when none.
char16_t ReadKey() {
  pollfd Poll{STDIN_FILENO, POLLIN, 0};
  if (poll(&Poll, 1, 0) <= 0 || (Poll.revents & POLLIN) == 0) {
    return 0;
  }
  unsigned char C = 0;
  if (read(STDIN_FILENO, &C, 1) != 1) {
    return 0;
  }
  return C == '\n' ? u'\r' : static_cast<char16_t>(C);
}

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  gTerminal = isatty(STDIN_FILENO) != 0 && tcgetattr(STDIN_FILENO, &gCooked) == 0;
  if (gTerminal) {
    std::atexit(RestoreTerminal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
  }
  zelsim::ShellIo Io;
  Io.Out = &std::cout;
  Io.Err = &std::cerr;
  Io.ReadLine = ReadLine;
  Io.ReadKey = ReadKey;
  Io.CommandRunning = SetRaw;
  Io.EchoInput = !gTerminal;
  int Status = zelsim::RunZelShell(Args, Io);
  std::cout.flush();
  RestoreTerminal();
  return Status;
}

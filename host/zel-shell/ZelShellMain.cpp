// zel-shell: runs UEFI Shell command lines on the emulated platform with the
// ZelShellCommands driver loaded (see --help). This file adds the terminal:
// unbuffered line reading at the prompt, and raw key input while a command
// runs, so that a key prompt's countdown sees each key as it is typed.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "backends/FdKeys.h"
#include "backends/TerminalMode.h"
#include "shell/ZelShellSession.h"

namespace {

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

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  // Keys arrive one by one without echo while a command runs; lines are read
  // with the terminal's own editing at the prompt.
  host::TerminalMode Terminal(STDIN_FILENO);
  host::FdKeys Keys(STDIN_FILENO);
  zelsim::ShellIo Io;
  Io.Out = &std::cout;
  Io.Err = &std::cerr;
  Io.ReadLine = ReadLine;
  Io.ReadKey = [&Keys] { return static_cast<char16_t>(Keys.Poll()); };
  Io.CommandRunning = [&Terminal](bool Running) { Terminal.SetRaw(Running); };
  Io.EchoInput = !Terminal.IsTerminal();
  int Status = zelsim::RunZelShell(Args, Io);
  std::cout.flush();
  return Status;
}

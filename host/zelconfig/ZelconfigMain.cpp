// zelconfig's main: the terminal. While ZelConfig runs, a terminal on stdin
// is in raw mode (each key arrives as it is typed, without echo), and it is
// put back on every way out: the normal end, an error, SIGINT, SIGTERM, SIGHUP.
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "backends/TerminalMode.h"
#include "zelconfig/ZelconfigRun.h"

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  std::optional<host::TerminalMode> Terminal;
  if (zelconfig::WantsKeys(Args)) {
    Terminal.emplace(STDIN_FILENO);
    Terminal->SetRaw(true);
  }
  int Status = zelconfig::RunZelconfig(Args, zelconfig::Environment{}, std::cout, std::cerr);
  std::cout.flush();
  return Status;
}

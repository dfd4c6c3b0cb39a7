// A run of zel-shell (or zelconfig) in this process: its exit status and
// what it wrote on stdout and stderr.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "zel-shell/ZelShellRun.h"

namespace zeltest {

struct RunResult {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// zel-shell with Args; Io's other members (a prompt's lines) are kept.
inline RunResult RunShell(const std::vector<std::string> &Args, zelshell::ShellIo Io = {}) {
  std::ostringstream Out;
  std::ostringstream Err;
  Io.Out = &Out;
  Io.Err = &Err;
  RunResult R;
  R.Status = zelshell::RunZelShell(Args, Io);
  R.Out = Out.str();
  R.Err = Err.str();
  return R;
}

} // namespace zeltest

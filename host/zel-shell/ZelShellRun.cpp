/*
 * Takes the argument words through the UTF-8 check and option parsing, answers --help or
 * --version, and otherwise runs a Session for the exit status.
 */
#include "zel-shell/ZelShellRun.h"

#include "platform/Text.h"
#include "zel-shell/ZelShellOptions.h"
#include "zel-shell/ZelShellSelf.h"
#include "zel-shell/ZelShellSession.h"

namespace zelshell {

int RunZelShell(const std::vector<std::string> &Args, ShellIo &Io) {
  Options O;
  std::string Error = host::InvalidUtf8Word(Args, "argument");
  if (!Error.empty()) {
    *Io.Err << kSelf << Error << ": nothing was run\n";
    return kExitUsage;
  }
  if (!ParseOptions(Args, &O, &Error)) {
    *Io.Err << kSelf << Error << "\n";
    return kExitHostError;
  }
  if (O.Help) {
    *Io.Out << kZelShellHelp;
    return 0;
  }
  if (O.Version) {
    *Io.Out << "zel-shell " << ZEL_VERSION << "\n";
    return 0;
  }
  // Session keeps references to O and Io, so both must outlive it.
  Session S(O, Io);
  return S.Run();
}

} // namespace zelshell

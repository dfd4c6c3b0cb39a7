// The texts zel-shell shows of itself that its session needs: the list of
// built-in commands. The texts callers see (--help, the prompt, the hints)
// are declared in ZelShellRun.h.
#pragma once

namespace zelshell {

// The built-in commands as `help` lists them, before the driver's commands.
extern const char *const kBuiltinHelp;

} // namespace zelshell

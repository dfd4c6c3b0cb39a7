// The fourth phase of a zelconfig run: the guard on pending requests. A -t
// does not replace a stored request the platform firmware has not
// performed yet, unless --replace-pending says so.
#pragma once

#include <optional>
#include <ostream>

#include "backends/Backends.h"
#include "zelconfig/ZelconfigCommandLine.h"
#include "zelconfig/ZelconfigMachine.h"

namespace zelconfig {

// The stored request's task when the variable holds a request the platform
// firmware has not performed yet: the request's signature with Task bit 7
// clear. A variable that is absent, unreadable or holds anything else is not
// a pending request.
std::optional<unsigned> PendingTask(host::VariableStore &Store);

// 0 when the run may go on; kExitPending, after one line on Err and with
// the driver unloaded, when a -t would replace a pending request.
int GuardPending(const CommandLine &Line, Machine &M, std::ostream &Err);

} // namespace zelconfig

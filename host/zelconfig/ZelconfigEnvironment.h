// The second phase of a zelconfig run: the system it runs on. A command
// line that reads or writes the variable needs UEFI, efivarfs (or the
// --efivars directory) and, for -t, root; a -t then takes the writers'
// lock before anything reads the variable.
#pragma once

#include <ostream>

#include "zelconfig/ZelconfigCommandLine.h"
#include "zelconfig/ZelconfigLock.h"
#include "zelconfig/ZelconfigRun.h"

namespace zelconfig {

// 0 when the run may go on (with *Lock held for a -t); else the exit
// status, after one line on Err, with nothing touched.
int PrepareEnvironment(const CommandLine &Line, const Environment &Env, WriterLock *Lock, std::ostream &Err);

} // namespace zelconfig

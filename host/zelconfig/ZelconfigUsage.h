// The command-line refusals found once ZelConfig's parser has accepted the
// words, before anything is read or written: zelconfig's options that
// apply to -t given with -s, and a -p that is no operation of its task.
// Like the parser's own refusals they end the run with exit status 2.
#pragma once

#include <optional>
#include <string>

#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

// The line that refuses the command line (without "zelconfig: "); nothing
// when it may run.
std::optional<std::string> RefusedCombination(const Options &O, const Parsed &Command);

// Why a run that ZelConfig refused or failed ended, in one line (without
// "zelconfig: "): ZelConfig's first error, and for a refused -t line what
// its task takes.
std::string FailureReason(const zelrender::Model &Run);

} // namespace zelconfig

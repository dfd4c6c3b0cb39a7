// The fifth phase of a zelconfig run: the core's run and its document.
// Secure Boot's state is read for -s, the signals are guarded, the driver
// runs ZelConfig's command line with Reports attached, and the document
// (--json, --prometheus, --summary) or zelconfig's own closing line follows.
#pragma once

#include <functional>
#include <ostream>

#include "platform/HostPlatform.h"
#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigCommandLine.h"
#include "zelconfig/ZelconfigMachine.h"

namespace zelconfig {

// How the core's run ended. A signal that came between two steps ends the
// process here, once the run has ended whole. A run that ended in the
// shell's way (no reset, no dead loop) has its driver unloaded.
// BeforeRender completes the model (the request history's part) between
// the core's run and the document.
host::RunOutcome RunAndRender(const CommandLine &Line, Machine &M, zelrender::Collector &Reports,
                              const std::function<void(zelrender::Model &)> &BeforeRender, std::ostream &Out,
                              std::ostream &Err);

} // namespace zelconfig

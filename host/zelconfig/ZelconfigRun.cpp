#include "zelconfig/ZelconfigRun.h"

#include <optional>

#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigCommandLine.h"
#include "zelconfig/ZelconfigEnvironment.h"
#include "zelconfig/ZelconfigLock.h"
#include "zelconfig/ZelconfigMachine.h"
#include "zelconfig/ZelconfigPending.h"
#include "zelconfig/ZelconfigRender.h"

namespace zelconfig {

int RunZelconfig(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                 std::ostream &Err) {
  CommandLine Line;
  if (std::optional<int> Ended = ReadCommandLine(Args, Out, Err, &Line)) {
    return *Ended;
  }
  // The lock outlives the machine: it is let go after the variable's file
  // is closed.
  WriterLock Lock;
  if (int Refused = PrepareEnvironment(Line, Env, &Lock, Err)) {
    return Refused;
  }
  Machine M(Line.O, Env, Out, Err);
  if (int Failed = M.Load()) {
    return Failed;
  }
  if (int Pending = GuardPending(Line, M, Err)) {
    return Pending;
  }
  // The reports decide the exit status in every mode, and give the document.
  zelrender::Collector Reports;
  host::RunOutcome Outcome = RunAndRender(Line, M, Reports, Out, Err);
  return ExitStatus(Outcome, M.Operator->RebootFailed(), Reports.Result(), Err);
}

} // namespace zelconfig

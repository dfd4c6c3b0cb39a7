/*
 * Turns a finished run into an exit status. ExitStatus looks first at how the core ended: a reset
 * or a dead loop decides by itself, and otherwise ExitStatusOf weighs the shell status and
 * OutcomeOf's reading of the model. A missing log is looked at last and can only replace a 0.
 */
#include "zelconfig/ZelconfigExit.h"

#include "platform/HostPlatform.h"
#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigUsage.h"

namespace zelconfig {

namespace {

struct ExitOf {
  Outcome Of;
  int Status;
};
constexpr ExitOf kExitStatuses[] = {
    {Outcome::Success, 0},
    {Outcome::Rejected, kExitUsage},
    {Outcome::Failed, kExitFailed},
};

} // namespace

Outcome OutcomeOf(const zelrender::Model &M) {
  if (M.Rejected) {
    return Outcome::Rejected;
  }
  if (!M.StorageRun) {
    return Outcome::Success;
  }
  // An unset flag counts as false, so a run that never reported its write or read is a failure.
  bool Done = M.TaskRun ? M.Written.value_or(false) : M.ReadFlow.value_or(false);
  return Done ? Outcome::Success : Outcome::Failed;
}

bool LogMissing(const zelrender::Model &M) {
  return OutcomeOf(M) == Outcome::Success && !M.Log.Written;
}

int ExitStatusOf(const zelrender::Model &M, SHELL_STATUS ShellStatus) {
  Outcome Of = ShellStatus != 0 ? Outcome::Failed : OutcomeOf(M);
  for (const ExitOf &E : kExitStatuses) {
    if (E.Of == Of) {
      return E.Status;
    }
  }
  return kExitFailed;
}

int ExitStatus(const host::RunOutcome &Outcome, bool RebootFailed, const zelrender::Model &M,
               std::ostream &Err) {
  int Exit = 0;
  if (Outcome.Reset) {
    Exit = RebootFailed ? kExitEnvironment : 0;
  } else if (Outcome.Halted) {
    Err << "zelconfig: ZelConfig stopped in a dead loop\n";
    return kExitEnvironment;
  } else {
    Exit = ExitStatusOf(M, Outcome.Status);
  }
  if (Exit == kExitUsage || Exit == kExitFailed) {
    Err << "zelconfig: " << FailureReason(M) << "\n";
  }
  // A reset that gave 0 comes through here too, so it can still end as kExitLogNotWritten.
  if (Exit == 0 && LogMissing(M)) {
    Err << "zelconfig: the run succeeded but its log file was not written"
        << (M.Log.Path ? " (" + *M.Log.Path + ")" : std::string()) << "\n";
    Exit = kExitLogNotWritten;
  }
  return Exit;
}

} // namespace zelconfig

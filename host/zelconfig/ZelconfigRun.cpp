#include "zelconfig/ZelconfigRun.h"

#include <unistd.h>

#include <optional>
#include <sstream>

#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigCommandLine.h"
#include "zelconfig/ZelconfigEnvironment.h"
#include "zelconfig/ZelconfigLock.h"
#include "zelconfig/ZelconfigLogs.h"
#include "zelconfig/ZelconfigMachine.h"
#include "zelconfig/ZelconfigOutput.h"
#include "zelconfig/ZelconfigPending.h"
#include "zelconfig/ZelconfigRender.h"
#include "zelconfig/ZelconfigRequests.h"

namespace zelconfig {

namespace {

// The run's phases in turn; *Checked is set once --check's line is printed,
// and the exit status is then the check's state.
int RunPhases(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
              std::ostream &Err, bool *Checked) {
  CommandLine Line;
  if (std::optional<int> Ended = ReadCommandLine(Args, Env, Out, Err, &Line)) {
    return *Ended;
  }
  // The lock outlives the machine: it is let go after the variable's file
  // is closed.
  WriterLock Lock;
  if (int Refused = PrepareEnvironment(Line, Env, &Lock, Err)) {
    return Refused;
  }
  Machine M(Line.O, Env, Out, Err);
  if (Lock.Directory() >= 0) {
    M.Variables->UseDirectory(::dup(Lock.Directory()));
  }
  M.Files->Base = LogHome(Line.Command, Env.LogDirectory);
  if (int Failed = M.Load()) {
    return Failed;
  }
  if (int Pending = GuardPending(Line, M, Err)) {
    return Pending;
  }
  // The reports decide the exit status in every mode, and give the document.
  zelrender::Collector Reports;
  RequestRecord Record(Line.O, Env, Line.Command, Reports.Result(), Err);
  M.BeforeReboot = [&Record] { Record.Write(); };
  auto BeforeRender = [&](zelrender::Model &Run) {
    Record.Write();
    if (Line.Command.Status) {
      LookUpRequest(Line.O, Env, *M.Variables, Run);
    }
  };
  host::RunOutcome Outcome = RunAndRender(Line, M, Reports, BeforeRender, Out, Err);
  int Exit = ExitStatus(Outcome, M.Operator->RebootFailed(), Reports.Result(), Err);
  if (Exit == 0 && !Record.Kept()) {
    Exit = kExitLogNotWritten;
  }
  if (Line.O.Render == "check") {
    *Checked = true;
    Exit = Outcome.Halted ? static_cast<int>(zelrender::CheckState::Unknown)
                          : static_cast<int>(zelrender::CheckStateOf(Reports.Result()));
  }
  return Exit;
}

// The run, its stdout on Out; --check answers in its own terms whatever
// ended the run early: UNKNOWN.
int RunZelconfigTo(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                   std::ostream &Err) {
  bool Checked = false;
  int Exit = RunPhases(Args, Env, Out, Err, &Checked);
  Options O;
  std::string Error;
  if (!Checked && ParseOptions(Args, &O, &Error) && O.Render == "check" && !O.Help && !O.Version) {
    Out << "ZELCONFIG UNKNOWN - the status could not be read (zelconfig exit status " << Exit
        << "; the reason is on standard error)\n";
    Out.flush();
    return static_cast<int>(zelrender::CheckState::Unknown);
  }
  return Exit;
}

} // namespace

int RunZelconfig(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                 std::ostream &Err) {
  Options O;
  std::string Error;
  if (ParseOptions(Args, &O, &Error) && !O.Output.empty() && !O.Help && !O.Version) {
    // --output FILE: the document is kept and written once the run has ended.
    std::ostringstream Document;
    int Exit = RunZelconfigTo(Args, Env, Document, Err);
    const bool Ended = Exit == 0 || Exit == kExitFailed || Exit == kExitLogNotWritten || O.Render == "check";
    if (Ended && !Document.str().empty()) {
      if (int Failed = WriteOutputFile(O.Output, Document.str(), Err)) {
        return Failed;
      }
    }
    return Exit;
  }
  return RunZelconfigTo(Args, Env, Out, Err);
}

} // namespace zelconfig

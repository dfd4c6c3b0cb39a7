/*
 * Carries one run from the core to the operator: the core executes with the signals guarded, the
 * callback completes the model, and only then is a document rendered from it to Out. Remarks for
 * the operator go to Err, after Out has been flushed. A caught signal is acted on last, when
 * everything the run has to say is out.
 */
#include "zelconfig/ZelconfigRender.h"

#include <optional>
#include <string>

#include "zelconfig/ZelconfigLogs.h"
#include "zelconfig/ZelconfigSelf.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

host::RunOutcome RunAndRender(const CommandLine &Line, Machine &M, zelrender::Collector &Reports,
                              const std::function<void(zelrender::Model &)> &BeforeRender, std::ostream &Out,
                              std::ostream &Err) {
  const Options &O = Line.O;
  if (Line.Command.Status) {
    std::string Why;
    Reports.Result().SecureBoot = ReadSecureBoot(*M.Variables, &Why);
    if (!Reports.Result().SecureBoot) {
      Err << kSelf << "Secure Boot's state is not known: " << SecureBootFile() << " in " << O.Efivars << ": "
          << Why << "\n";
    }
  }
  // Constructing the guard clears any caught signal and installs the handlers, so it must precede
  // Execute: from here a guarded signal is only noted, and the check after the output finds it.
  M.Signals.emplace();
  host::RunOutcome Outcome = M.Plat.Execute(Line.Argv);
  BeforeRender(Reports.Result());
  const zelrender::Model &Run = zelrender::Finish(Reports, Line.Argv);
  UseRealLogPath(Reports.Result(), *M.Files);
  if (!O.Render.empty()) {
    Out << zelrender::Render(Run, O.Render);
  }
  // Die ends the process by a signal or _exit, neither of which flushes streams, so text still
  // buffered in Out would be lost without this.
  Out.flush();
  // In text mode a stored request still waiting for the firmware is said
  // once more after the decode, in zelconfig's own words.
  if (O.Render.empty() && Line.Command.Status && Run.Head && Run.Head->TaskNumber &&
      zelrender::Pending(Run).value_or(false)) {
    Err << kSelf << "task " << zelrender::TaskHex(*Run.Head->TaskNumber) << " ("
        << TaskName(*Run.Head->TaskNumber)
        << ") is pending since it was written: the platform firmware performs it at the next boot\n";
  }
  if (O.Render.empty() && Line.Command.Status && Run.History) {
    Err << kSelf << Run.History->Note << "\n";
  }
  if (SignalGuard::Caught() != 0) {
    // The signal came between two steps: the run has ended whole.
    Err.flush();
    M.Signals->Die(SignalGuard::Caught());
  }
  if (!Outcome.Reset && !Outcome.Halted) {
    M.Plat.UnloadDriver();
  }
  return Outcome;
}

} // namespace zelconfig

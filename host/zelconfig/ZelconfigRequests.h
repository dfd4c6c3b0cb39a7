// The request history around a zelconfig run: where it is kept for the
// variables' directory, the line a -t that wrote appends, what a -s run
// learns of the stored block from it, and --history.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "backends/Backends.h"
#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigRun.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

// The history's file and the boot id file for the run's variables.
struct HistoryPlace {
  std::string Path;
  std::string BootIdPath;
  bool System = false; // the real efivarfs: /var/lib/zelconfig, made when missing
};
HistoryPlace HistoryPlaceOf(const Options &O, const Environment &Env);

// After a -t that wrote: appends its line. False, with one line on Err,
// when it could not be recorded (the request itself is written).
bool RecordRequest(const Options &O, const Environment &Env, unsigned Task, const std::vector<uint8_t> &Block,
                   std::ostream &Err);

// The history's line of one run: written once, as soon as the reports say
// the request was written (before a reboot is asked for, or after the run).
class RequestRecord {
public:
  RequestRecord(const Options &O, const Environment &Env, const Parsed &Command, const zelrender::Model &Run,
                std::ostream &Err)
      : O_(O), Env_(Env), Command_(Command), Run_(Run), Err_(Err) {}
  void Write();
  bool Kept() const { return Kept_; } // false when a written request's line could not be recorded

private:
  const Options &O_;
  const Environment &Env_;
  const Parsed &Command_;
  const zelrender::Model &Run_;
  std::ostream &Err_;
  bool Done_ = false;
  bool Kept_ = true;
};

// For -s: what the history says of the stored block, into Run.History.
// Says nothing when the history cannot be read by this user.
void LookUpRequest(const Options &O, const Environment &Env, host::VariableStore &Variables,
                   zelrender::Model &Run);

// zelconfig --history: the entries, oldest first, one per line as the file
// holds them; the exit status.
int PrintHistory(const Options &O, const Environment &Env, std::ostream &Out, std::ostream &Err);

} // namespace zelconfig

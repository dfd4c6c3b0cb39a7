// zelconfig's own steps around the core's run: what the command line asks
// for, Secure Boot's state, the key waits that cannot end in a key, and the
// end of a run that a signal interrupts.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/Backends.h"
#include "backends/EfivarfsVariables.h"
#include "platform/RunState.h"

namespace zelconfig {

// What ZelConfig's own parser makes of the command line (Argv[0] is the
// command name); nothing is shown and the run state is left as the shell
// leaves it before a command.
struct Parsed {
  bool Accepted = false; // no parameter message
  bool Status = false;   // -s runs
  bool Task = false;     // -t runs
  bool Help = false;     // -h shows the help pages
  unsigned TaskNumber = 0;
  host::CommandState Line; // all the parser left
};
Parsed ParseCommand(const std::vector<std::u16string> &Argv);

// The task's name as ZelConfig's help lists it ("KRM Handler").
std::string TaskName(unsigned Task);

// The SecureBoot variable of the efivarfs directory, read through its back
// end: true or false, or nothing with Why saying what kept it from being
// read.
std::optional<bool> ReadSecureBoot(host::EfivarfsVariables &Variables, std::string *Why);

// The efivarfs file of the SecureBoot variable, for the operator.
std::string SecureBootFile();

// Signals that end a run: SIGINT, SIGTERM and SIGHUP only set a flag while
// a run is in progress, so that the run ends where it can end cleanly (a
// key prompt's wait, or the end of the run) and not halfway through a step.
class SignalGuard {
public:
  SignalGuard();
  ~SignalGuard();
  SignalGuard(const SignalGuard &) = delete;
  SignalGuard &operator=(const SignalGuard &) = delete;

  static int Caught(); // the signal that arrived, 0 while none has
  // Puts the handlers back and ends the process by the signal, as it would
  // have ended without zelconfig's handlers (the terminal put back first).
  [[noreturn]] void Die(int Signal);
  // Gives the signals back before the run hands the machine to the init
  // system (--reboot): init's SIGTERM then ends zelconfig as it ends every
  // process. A signal that already arrived ends the run now.
  void Release();

private:
  void Restore();
  struct sigaction Previous_[4];
  bool Installed_[4] = {};
};

// The clock of a zelconfig run: the waits of a key prompt's countdown pass
// at once when no key can come any more (stdin has ended), and end the run
// through Interrupted when a signal arrives while they wait.
class PromptClock : public host::Clock {
public:
  PromptClock(std::unique_ptr<host::Clock> Inner, host::KeySource *Keys,
              std::function<void(int)> Interrupted);
  EFI_STATUS Now(EFI_TIME *Time) override { return Inner_->Now(Time); }
  void Wait(uint64_t Microseconds) override;

private:
  std::unique_ptr<host::Clock> Inner_;
  host::KeySource *Keys_;
  std::function<void(int)> Interrupted_;
};

// The log file of a run that a signal ends at a key prompt: what was logged
// so far and the closing line are written, and the file is closed. Its
// name, for the operator; empty when the run had no log file open.
std::string KeepLogOfInterruptedRun(int Signal);

} // namespace zelconfig

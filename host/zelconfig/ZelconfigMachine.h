// The third phase of a zelconfig run: the machine it drives. The host
// platform with the Linux back ends (the variables in the efivarfs
// directory, the console on stdout with LF line ends, the keys from the
// terminal or stdin, the system clock, native log paths, the operator's
// reset), and the driver loaded into it.
#pragma once

#include <functional>
#include <optional>
#include <ostream>

#include "backends/EfivarfsVariables.h"
#include "backends/HostFiles.h"
#include "backends/ResetActions.h"
#include "platform/HostPlatform.h"
#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigRun.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

class Machine {
  std::ostream &Out_;
  std::ostream &Err_;
  // With a document to print, stdout carries only the document; the log
  // file is written as always.
  std::ostream Discard_{nullptr};

public:
  Machine(const Options &O, const Environment &Env, std::ostream &Out, std::ostream &Err);
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // Runs the driver's entry point: 0, or kExitEnvironment after one line on Err.
  int Load();

  host::Platform Plat;
  host::EfivarfsVariables *Variables = nullptr; // the platform's variable store
  host::OperatorReset *Operator = nullptr;      // the platform's reset
  host::NativeFiles *Files = nullptr;           // the platform's files (the log)
  // Set just before the core runs: from then a signal at a key prompt ends
  // the run there, its log file kept; at any other point of the core's run
  // the run first finishes its step.
  std::optional<SignalGuard> Signals;
  // Called before the init system is asked for a reboot (--reboot): the
  // request history is written first.
  std::function<void()> BeforeReboot;
};

} // namespace zelconfig

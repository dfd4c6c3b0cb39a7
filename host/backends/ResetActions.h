// What a successful ResetSystem means on the host. In both cases the
// platform then ends the boot: the command's run stops where the firmware
// would have reset the machine.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "backends/Backends.h"

namespace host {

// The emulated machine: the boot ends; Hook (the simulated platform
// firmware) runs first.
class EndBootReset : public ResetAction {
public:
  std::function<void(Platform &)> Hook;
  void Reset(Platform &Plat) override {
    if (Hook) {
      Hook(Plat);
    }
  }
};

// A running operating system: the machine is not reset behind the
// operator's back. The run ends and Tell says so; with Reboot set, the init
// system is asked for a clean reboot through RunCommand (a shell command
// line; its exit status, 0 for success).
class OperatorReset : public ResetAction {
public:
  std::function<void(const std::string &)> Tell;
  bool Reboot = false;
  std::function<int(const std::string &)> RunCommand;
  // The reboot command for this system: systemctl where systemd runs.
  std::function<bool()> SystemdRuns;
  void Reset(Platform &Plat) override;
  bool Requested() const { return Requested_; }
  // The reboot was asked for and the init system refused it.
  bool RebootFailed() const { return RebootFailed_; }

private:
  bool Requested_ = false;
  bool RebootFailed_ = false;
};

} // namespace host

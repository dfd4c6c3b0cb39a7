/*
 * Turns a firmware reset request into a message or a reboot command, recording the request first
 * and then whether the command failed.
 */
#include "backends/ResetActions.h"

#include <unistd.h>

namespace host {

namespace {

bool SystemdIsInit() {
  // systemd's own test for "booted with systemd" (sd_booted).
  return access("/run/systemd/system", F_OK) == 0;
}

} // namespace

void OperatorReset::Reset(Platform &) {
  Requested_ = true;
  if (!Reboot) {
    if (Tell) {
      Tell("reboot to let the platform firmware perform the request");
    }
    return;
  }
  bool Systemd = SystemdRuns ? SystemdRuns() : SystemdIsInit();
  const char *Command = Systemd ? "systemctl reboot" : "reboot";
  // Without a RunCommand the status is -1, so the reboot counts as failed and Tell, if set, says
  // so.
  int Status = RunCommand ? RunCommand(Command) : -1;
  if (Status != 0) {
    RebootFailed_ = true;
    if (Tell) {
      Tell(std::string("'") + Command + "' failed; reboot to let the platform firmware perform the request");
    }
  }
}

} // namespace host

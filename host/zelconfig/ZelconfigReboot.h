// --reboot's command: the init system's reboot program, run from the place
// the distribution installs it, never looked up through PATH, and with an
// environment of its own (root's PATH, LD_PRELOAD or IFS reach it not).
#pragma once

#include <string>
#include <vector>

namespace zelconfig {

// The program and where it is looked for, first to last.
struct FixedCommand {
  const char *Command;                // as OperatorReset names it: "systemctl reboot"
  std::vector<std::string> Places;    // absolute paths
  std::vector<std::string> Arguments; // after the program's name
};

// The row for "systemctl reboot" and "reboot"; nullptr for anything else.
const FixedCommand *RebootCommandOf(const std::string &Command);

// Runs the first of Row's places that is a regular file owned by root and
// executable, with Arguments and the environment PATH=/usr/sbin:/usr/bin:
// /sbin:/bin alone, and waits for it: its exit status; 127 when no place
// holds the program, -1 when it cannot be started or is ended by a signal.
int RunFixedCommand(const FixedCommand &Row);

// OperatorReset's RunCommand for zelconfig: "systemctl reboot" or "reboot"
// through RunFixedCommand; any other command is not run (-1).
int RunRebootCommand(const std::string &Command);

} // namespace zelconfig

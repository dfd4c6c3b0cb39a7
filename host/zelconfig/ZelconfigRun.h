// zelconfig: the ZelConfig command from a running Linux system. The machine
// is the host platform with the Linux back ends: the variables are efivarfs
// files, the console is stdout with LF line ends, the keys come from the
// terminal (or stdin's bytes), the clock is the system's, log files go to
// native paths, and a reset ends the run and tells the operator (or, with
// --reboot, asks the init system for a reboot).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backends/Backends.h"
#include "backends/EfivarfsVariables.h"
#include "zelconfig/ZelconfigExit.h"

namespace zelconfig {

// What zelconfig takes from the system it runs on; tests replace the parts
// they need (they run as root, on directories shaped like efivarfs).
struct Environment {
  std::string SysRoot;                                     // prefix of /sys/firmware/efi ("" in real use)
  std::function<unsigned()> Uid;                           // the effective user id
  std::function<bool(const std::string &Dir)> IsEfivarfs;  // Dir is an efivarfs mount
  std::function<host::EfivarfsCalls()> Calls;              // efivarfs's system calls
  std::function<std::unique_ptr<host::KeySource>()> Keys;  // default: stdin's bytes
  std::function<std::unique_ptr<host::Clock>()> MakeClock; // default: the system clock
  std::function<int(const std::string &Command)> RunShell; // default: RunRebootCommand
  std::function<bool()> SystemdRuns;                       // default: /run/systemd/system exists
  std::string LogDirectory = "/var/log/zelconfig";         // the log's home when the run may write there
  std::string HistoryPath; // the request history's file (default: see ZelconfigHistory.h)
  std::string BootIdPath;  // the file of the boot id (default /proc/sys/kernel/random/boot_id)
  std::function<ssize_t(int, const void *, size_t)> HistoryWrite; // write(2) for the history
};

// Runs zelconfig with the arguments after the program name; returns the exit
// status. The run goes through its phases in turn, each in a file of its
// own: the command line's rules (ZelconfigCommandLine), the environment and
// the writers' lock (ZelconfigEnvironment, ZelconfigLock), the machine
// (ZelconfigMachine), the guard on pending requests (ZelconfigPending), the
// run and its document (ZelconfigRender) and the exit status (ZelconfigExit).
int RunZelconfig(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                 std::ostream &Err);

// True when the arguments ask for key input from the terminal: zelconfig's
// main then puts the terminal in raw mode around the run.
bool WantsKeys(const std::vector<std::string> &Args);

} // namespace zelconfig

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

namespace zelconfig {

// Exit statuses: 0 when the run succeeded (and where ZelConfig would reset).
constexpr int kExitEnvironment = 1;   // not on UEFI, efivarfs missing, not root, the reboot failed
constexpr int kExitUsage = 2;         // zelconfig's own options, or a ZelConfig command line with a message
constexpr int kExitFailed = 3;        // ZelConfig ran and reported an error (the JSON result "error")
constexpr int kExitLogNotWritten = 4; // the run succeeded but its log file could not be written
constexpr int kExitPending = 5;       // -t refused to replace a request the firmware has not performed
constexpr int kExitLocked = 6;        // another writer held the variable's lock past --wait
constexpr int kExitOutput = 7;        // writing stdout or stderr failed (full disk, closed pipe)
// 128 + the signal's number (130 SIGINT, 143 SIGTERM, 129 SIGHUP) when a signal ended the run.

// What zelconfig takes from the system it runs on; tests replace the parts
// they need (they run as root, on directories shaped like efivarfs).
struct Environment {
  std::string SysRoot;                                     // prefix of /sys/firmware/efi ("" in real use)
  std::function<unsigned()> Uid;                           // the effective user id
  std::function<bool(const std::string &Dir)> IsEfivarfs;  // Dir is an efivarfs mount
  std::function<host::EfivarfsCalls()> Calls;              // efivarfs's system calls
  std::function<std::unique_ptr<host::KeySource>()> Keys;  // default: stdin's bytes
  std::function<std::unique_ptr<host::Clock>()> MakeClock; // default: the system clock
  std::function<int(const std::string &Command)> RunShell; // default: system()
  std::function<bool()> SystemdRuns;                       // default: /run/systemd/system exists
  std::string HistoryPath; // the request history's file (default: see ZelconfigHistory.h)
  std::string BootIdPath;  // the file of the boot id (default /proc/sys/kernel/random/boot_id)
  std::function<ssize_t(int, const void *, size_t)> HistoryWrite; // write(2) for the history
};

// Runs zelconfig with the arguments after the program name; returns the exit status.
int RunZelconfig(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                 std::ostream &Err);

// True when the arguments ask for key input from the terminal: zelconfig's
// main then puts the terminal in raw mode around the run.
bool WantsKeys(const std::vector<std::string> &Args);

} // namespace zelconfig

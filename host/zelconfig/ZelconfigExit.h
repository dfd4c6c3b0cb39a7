// How a run went, and zelconfig's exit status for it: the one rule behind
// the JSON result, the summary's error count, the Prometheus success gauge
// and the status zelconfig exits with.
#pragma once

#include "ZelShellCommands.h"

#include <ostream>

namespace host {
struct RunOutcome;
}
namespace zelrender {
struct Model;
}

namespace zelconfig {

// Exit statuses: 0 when the run succeeded (and where ZelConfig would reset).
constexpr int kExitEnvironment = 1;   // not on UEFI, efivarfs missing, not root, the reboot failed
constexpr int kExitUsage = 2;         // zelconfig's own options, or a ZelConfig command line with a message
constexpr int kExitFailed = 3;        // ZelConfig ran and reported an error (the JSON result "error")
constexpr int kExitLogNotWritten = 4; // the run succeeded but its log file could not be written
constexpr int kExitPending = 5;       // -t refused to replace a request the firmware has not performed
constexpr int kExitLocked = 6;        // another writer held the variable's lock past --wait
constexpr int kExitOutput = 7;        // writing stdout or stderr failed (full disk, closed pipe)
// 128 + the signal's number (130 SIGINT, 143 SIGTERM, 129 SIGHUP, 141 SIGPIPE) when a signal ended
// the run.

// A command line with a parser message was rejected; -h alone succeeds; -s
// succeeds when the read flow did (a performed block whose firmware Status
// is a failure is still a good read), -t when the request was written.
enum class Outcome { Success, Rejected, Failed };
Outcome OutcomeOf(const zelrender::Model &M);

// A run that succeeded but whose log file was not written (a command line
// the parser refused has none by design).
bool LogMissing(const zelrender::Model &M);

// The exit status of a run that ended in the shell's way (no reset, no dead
// loop) from its reports; a command that did not even end in success (the
// shell status) failed whatever it reported.
int ExitStatusOf(const zelrender::Model &M, SHELL_STATUS ShellStatus);

// The last phase of a zelconfig run: its exit status from how the core's run
// ended and what it reported. A reset is a success unless the reboot asked
// for failed; a dead loop, or a success whose log file was not written, is
// said on Err.
int ExitStatus(const host::RunOutcome &Outcome, bool RebootFailed, const zelrender::Model &M,
               std::ostream &Err);

} // namespace zelconfig

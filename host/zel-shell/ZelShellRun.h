// zel-shell: UEFI Shell command lines on an emulated machine (power-on with
// the driver loaded, the optional simulated platform firmware, the
// persistent variable store, reboots after a system reset), fed in three
// ways: one command line, a script, an interactive prompt. Beside this
// file: the options (ZelShellOptions), the help texts (ZelShellHelp), the
// words of a command line (ZelShellWords), the session that drives the
// machine (ZelShellSession), its built-in commands (ZelShellBuiltins), and
// the executable's main, which adds the terminal (ZelShellMain).
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace zelshell {

// Exit statuses of zel-shell besides the command's own SHELL_STATUS.
constexpr int kExitHalted = 124;    // the command stopped in a dead loop
constexpr int kExitHostError = 125; // zel-shell's own error: options, files
constexpr int kExitUsage = 2;       // an argument or a command line that is not well-formed UTF-8

struct ShellIo {
  std::ostream *Out = nullptr; // console text, UTF-8
  std::ostream *Err = nullptr; // zel-shell's own messages
  // Interactive mode: the next line typed at the prompt; false at the end of input.
  std::function<bool(std::string &Line)> ReadLine;
  // Interactive mode: a key waiting at the terminal while a prompt polls, 0 when none.
  std::function<char16_t()> ReadKey;
  // Interactive mode: called with true before each command runs and false after it.
  std::function<void(bool Running)> CommandRunning;
  // Interactive mode: true once a person's Ctrl-C asked to end the running
  // command (it then ends at its next key prompt, back to the prompt).
  std::function<bool()> Interrupted;
  // Interactive mode: the input is not echoed by a terminal, so the prompt's
  // line is echoed after the prompt.
  bool EchoInput = false;
  // Interactive mode: ReadLine shows the prompt itself (a line editor that
  // redraws it), so the session does not print it.
  bool ReadLineShowsPrompt = false;
  // Interactive mode: a person is at the prompt; the session starts with a
  // one-line hint on Err.
  bool Hints = false;
  // True when DIR is a mounted efivarfs (the machine's own variables);
  // default: statfs's magic. Tests stand in for a real mount.
  std::function<bool(const std::string &Dir)> IsEfivarfs;
};

// Runs zel-shell with the arguments after the program name; returns the exit status.
int RunZelShell(const std::vector<std::string> &Args, ShellIo &Io);

// Splits a shell command line at blanks; double quotes group words and are removed.
std::vector<std::string> SplitCommandLine(const std::string &Line);

// The text of --help.
extern const char *const kZelShellHelp;

// The prompt of interactive mode.
extern const char *const kZelShellPrompt;

// The line on Err that starts an interactive session with Hints.
extern const char *const kZelShellStartHint;

// The line on Err after ZelShell in an interactive session with Hints.
extern const char *const kZelShellBuiltinsHint;

// The line on Err after a ZelConfig run found no OobVbhTpmData, when no
// --platform was given (once per run of zel-shell).
extern const char *const kZelShellAbsentHint;

} // namespace zelshell

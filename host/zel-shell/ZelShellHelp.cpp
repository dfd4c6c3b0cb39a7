/*
 * Holds the fixed texts zel-shell prints about itself, as constant strings with no logic.
 * Session::Help prints kBuiltinHelp and appends the driver's command names, so that text has to
 * end with their heading and a newline. The line editor takes its prompt from kZelShellPrompt.
 * Const pointers at namespace scope have internal linkage in C++ unless an extern declaration
 * comes first, so the headers that declare these texts must stay included here, or other files
 * could not link to them.
 */
#include "zel-shell/ZelShellHelp.h"

#include "zel-shell/ZelShellRun.h"

namespace zelshell {

// The raw string keeps quotes, backslashes (as in fs0:\) and line breaks exactly as typed, so the
// layout here is the layout on screen. It starts right after the opening parenthesis, which avoids
// a blank first line, and ends at the closing parenthesis followed by HELP and a quote, a sequence
// the text itself must not contain. The setvar and dmpstore syntax is repeated in kBuiltinHelp and
// in the usage messages of Session::SetVar and Session::DumpStore, so a changed option has to be
// changed in each. As an example of the exit status, a setvar usage error gives 2 and dmpstore on
// an absent variable 14.
const char *const kZelShellHelp =
    R"HELP(Usage: zel-shell [OPTIONS] [--] COMMAND [ARGUMENTS...]
       zel-shell [OPTIONS] --script FILE
       zel-shell [OPTIONS]                  (interactive prompt "Shell> ")

Runs UEFI Shell command lines on an emulated UEFI platform with the
ZelShellCommands driver loaded: the commands are found and called through the
dynamic-command protocols the driver installs, as the UEFI Shell does.
Console text goes to stdout as UTF-8, byte for byte (CR LF and backspaces
included). The first word that is not an option starts the command line.

Variable store:
  --nvram FILE        persistent variable store (created when absent); loaded at
                      power-on, saved after every command and at every reset
  --efivars DIR       the variables are the files of DIR, shaped as Linux's
                      efivarfs shows them (NAME-guid: 4 attribute bytes, then
                      the data); excludes --nvram
  --efivarfs-ok       let --efivars name a mounted efivarfs (the machine's own
                      variables, refused without it); zel-shell then holds
                      zelconfig's writers' lock for the whole session, or
                      ends at once while another writer holds it
  --set-var HEX       store OobVbhTpmData (attributes 7) with these bytes before
                      the command ("244F5850..." or "24 4F 58 50 ...")
  --delete-var        delete OobVbhTpmData before the command
  --dump-var FILE     write OobVbhTpmData's bytes to FILE after the command (an
                      existing FILE is removed when the variable is absent)

Keys and time:
  --keys KEYS         one character per key prompt, in order: that key is waiting
                      when the prompt's countdown starts polling; '.' means no key
                      arrives (the countdown runs down); after the last, no key
  --no-key-input      no simple-text-input-ex protocol
  --virtual-time      countdown delays take no real time
  --time YYYY-MM-DDTHH:MM:SS   a fixed clock (default: the host's clock)
  --no-time           GetTime fails

Files:
  --map DRIVE=DIR     map a drive name (fs0, fs1, ...) to a host directory;
                      repeatable; without it fs0 is the current host directory
  --cd SHELLPATH      the shell's current directory (default: the first drive's
                      root, e.g. fs0:\)

Faults and traces:
  --fail SERVICE[#N][=STATUS|NULL|SHORT]
                      make the N-th call (default 1) of a service fail with
                      STATUS (default EFI_DEVICE_ERROR); SERVICE is the UEFI
                      member name (AllocatePool, SetVariable, GetVariable,
                      CreateFile, WriteFile, ...); NULL: AllocatePool succeeds
                      with a NULL address; SHORT: WriteFile writes half;
                      calls are counted over the whole run; repeatable
  --debug FILE        write the debug channel's trace lines to FILE

Scripts:
  --script FILE       run each line of FILE as a command line; blank lines and
                      lines starting with # are skipped; each line is echoed as
                      "Shell> LINE". After a system reset the emulated machine
                      boots again (the variable store persists, the driver is
                      loaded again) and the script goes on with the next line.
  Built-in commands (scripts, the prompt and the one command line):
    help                         list the built-in commands and the driver's
    setvar NAME [-guid GUID] [-nv] [-bs] [-rt] [=HEXBYTES]   as in the UEFI Shell
    dmpstore NAME [-guid GUID]   print a variable's bytes
    echo TEXT                    print TEXT
    reset                        reset the emulated machine
    exit                         end the script or the prompt
  At the prompt on a terminal, lines are edited as in a shell (arrows, Ctrl-A,
  Ctrl-E...) and earlier lines come back with Up; a person at the prompt gets a
  one-line hint on stderr first. Without a terminal the lines are read as they
  come and nothing else is printed.

Simulated platform firmware:
  --platform PROFILE  run the simulated platform firmware with PROFILE: "default"
                      (the embedded platform with every feature) or a profile
                      file (the profiles in /usr/share/zel-shell/profiles/
                      document the format and are platforms to start from). At
                      power-on it creates OobVbhTpmData (a performed Feature
                      Support Discovery answer) when the platform has in-band
                      support and the variable is absent; at every system reset
                      it performs the pending request and stores the answer.
                      Without it nothing creates the variable: ZelConfig finds
                      none (zel-shell says so on stderr) until it is stored.
                      Its state (KRM provisioned, GNQ enabled, QRN key bits...)
                      is kept in the variable store, so use --nvram or
                      --efivars to keep it across runs.
  --reset             run the command line "reset": one power-on and one system
                      reset of the machine, where the simulated firmware
                      performs the pending request. With --efivars DIR and
                      --platform PROFILE it acts on an efivarfs-shaped
                      directory, e.g. one that zelconfig --efivars DIR wrote:
                        zel-shell --efivars DIR --platform default --reset

Documents instead of the console:
  --json              each ZelConfig run prints one JSON document on stdout
                      (/usr/share/zelshellcommands/zelconfig.schema.json, from
                      the zelshellcommands package); stdout carries only
                      the documents, no console text; log files are written
                      as always
  --prometheus        the same with the status of each ZelConfig -s run in the
                      Prometheus text exposition format

  --help              this text
  --version           print the version

Exit status: the command's SHELL_STATUS (255 for values above 255); in script
and interactive mode the last command's; 0 after a system reset, which also
prints a line beginning "zel-shell: system reset" on stderr; 124 when the
command halted in a dead loop; 125 for zel-shell's own errors.
)HELP";

// There is no newline, and the trailing space separates the prompt from what is typed. The line
// editor hands this very pointer to libedit through a const_cast, because the callback's type
// returns a plain char pointer; the text must therefore stay a string that lives for the whole run
// and that nobody writes to. The help text above spells the prompt out in its usage lines and
// under --script, so a new prompt means editing those too.
const char *const kZelShellPrompt = "Shell> ";

// Names the two ways out of the prompt. Ctrl-D works because end of input makes the line reader
// return false when nothing has been typed. Ctrl-C is not offered here: in the line editor it only
// discards the current line and shows a fresh prompt.
const char *const kZelShellStartHint =
    "zel-shell: UEFI Shell on an emulated platform; 'help' lists the commands, 'exit' or Ctrl-D leaves\n";

// The two literals are joined into one line, so the space after "power-on:" has to stay. The
// options are offered as alternatives because --efivars excludes --nvram, and one of them is
// needed for the variable to outlast the run.
const char *const kZelShellAbsentHint =
    "zel-shell: hint: there is no OobVbhTpmData; the simulated platform firmware creates it at power-on: "
    "add --platform default (and --efivars DIR or --nvram FILE to keep it)\n";

// Lists the same six names as kBuiltinHelp below and the built-in section of kZelShellHelp.
// Nothing ties the three lists together, so a built-in that is added, renamed or removed has to be
// edited in all of them. This one carries names only, to fit on one line, and sends the reader to
// 'help' for the syntax.
const char *const kZelShellBuiltinsHint =
    "zel-shell: built-in commands too: help, setvar, dmpstore, echo, reset, exit ('help' explains them)\n";

// The built-in commands as `help` lists them.
const char *const kBuiltinHelp =
    "Built-in commands of zel-shell:\n"
    "  help                         this list\n"
    "  setvar NAME [-guid GUID] [-nv] [-bs] [-rt] [=HEXBYTES]\n"
    "                               store a variable, or show it without =HEXBYTES\n"
    "  dmpstore NAME [-guid GUID]   print a variable's bytes\n"
    "  echo TEXT                    print TEXT\n"
    "  reset                        reset the emulated machine\n"
    "  exit                         end the script or the prompt\n"
    "Commands the ZelShellCommands driver installed ('ZelShell' describes them):\n";

} // namespace zelshell

/*
 * Parses an argument list into one plain struct, sets up an emulated platform from it, powers the
 * machine on and feeds it command lines from the arguments, a script file or a prompt. A line is
 * split into words; built-ins are handled here and other verbs are executed by the platform, after
 * which the variable store is flushed and the outcome becomes an exit status. Configuration has to
 * be complete before the first power-on, because stores, clock, drives, reset hook and faults are
 * installed there. A reset only sets a flag, and the line loop boots the machine again before it
 * reads the next line. Failures to write host files are remembered and override the last command's
 * status at the end.
 */
#include "shell/ZelShellSession.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "ZelShellCommands.h"
#include "backends/EfivarfsVariables.h"
#include "backends/NvramFileVariables.h"
#include "backends/PolledKeys.h"
#include "platform/HostPlatform.h"
#include "platform/Text.h"
#include "render/ZelReportModel.h"
#include "sim/SimFirmware.h"

namespace fs = std::filesystem;

namespace zelsim {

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

// Also printed in front of each echoed script line, so that a script's transcript reads like one
// typed at the prompt.
const char *const kZelShellPrompt = "Shell> ";

const char *const kZelShellStartHint =
    "zel-shell: UEFI Shell on an emulated platform; 'help' lists the commands, 'exit' or Ctrl-D leaves\n";

const char *const kZelShellAbsentHint =
    "zel-shell: hint: there is no OobVbhTpmData; the simulated platform firmware creates it at power-on: "
    "add --platform default (and --efivars DIR or --nvram FILE to keep it)\n";

const char *const kZelShellBuiltinsHint =
    "zel-shell: built-in commands too: help, setvar, dmpstore, echo, reset, exit ('help' explains them)\n";

namespace {

// Starts the shell's own messages on Err, which tells them from the console text on Out.
constexpr const char *kSelf = "zel-shell: ";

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
// The namespace of UEFI's own global variables, used by setvar and dmpstore when no -guid is
// given. A variable under another GUID is found only with -guid.
const EFI_GUID kGlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
// Status numbers of the UEFI Shell, which the built-ins return as their exit status.
constexpr SHELL_STATUS kShellInvalidParameter = 2;
constexpr SHELL_STATUS kShellNotFound = 14;

// The parsed command line. In the plain strings empty means not given, so "--nvram=" counts as no
// --nvram at all, while the optional members tell a given empty value from none. Session keeps a
// reference to this object, which must outlive it.
struct Options {
  std::string Nvram;
  std::string Efivars;
  std::optional<std::vector<uint8_t>> SetVar;
  bool DeleteVar = false;
  std::string DumpVar;
  std::optional<std::string> Keys;
  bool NoKeyInput = false;
  bool VirtualTime = false;
  std::optional<std::string> Time;
  bool NoTime = false;
  // Drive and directory pairs in the order given; the first drive supplies the default current
  // directory.
  std::vector<std::pair<std::string, std::string>> Maps;
  std::string Cd;
  std::vector<host::Fault> Faults;
  std::string Debug;
  // When this and Command are both empty, the session is interactive.
  std::string Script;
  std::string Platform;
  bool Reset = false;
  std::string Render; // "json" or "prometheus": ZelConfig runs print that document instead of the console
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Command;
};

// Separators may stand anywhere, even inside a byte, because the digits are gathered first and
// paired afterwards: "2 44F" gives 24 4F, while "24 4F,5" has five digits and fails. Text without
// digits succeeds with no bytes, so a caller that needs some must check. On failure *Bytes is left
// as it was.
bool ParseHexBytes(const std::string &Text, std::vector<uint8_t> *Bytes) {
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == '\t' || C == ',') {
      continue;
    }
    // The cast matters because isxdigit is undefined for negative values, which the bytes of
    // non-ASCII text are where char is signed.
    if (!std::isxdigit(static_cast<unsigned char>(C))) {
      return false;
    }
    Digits += C;
  }
  if (Digits.size() % 2 != 0) {
    return false;
  }
  Bytes->clear();
  for (size_t I = 0; I < Digits.size(); I += 2) {
    Bytes->push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  }
  return true;
}

// "2A8EC022-11D0-43BB-A718-F0082239D8D0" -> EFI_GUID.
bool ParseGuid(const std::string &Text, EFI_GUID *Guid) {
  // The length is tested first so that the four dash positions exist when they are read. The other
  // 32 characters must be hexadecimal digits, so Hex always ends up with exactly 32 of them, and
  // *Guid is written only after that is certain.
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return false;
  }
  std::string Hex;
  for (size_t I = 0; I < Text.size(); I++) {
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(Text[I]))) {
      return false;
    }
    Hex += Text[I];
  }
  // Positions count digits without the dashes: 8, 4 and 4 digits fill Data1 to Data3, and Data4
  // starts at digit 16. For the GUID above, Data4[0] is read from digits 16 and 17, 0xA7, and
  // Data4[7] from digits 30 and 31, 0xD0.
  auto Field = [&](size_t At, size_t Digits) { return std::stoul(Hex.substr(At, Digits), nullptr, 16); };
  Guid->Data1 = static_cast<UINT32>(Field(0, 8));
  Guid->Data2 = static_cast<UINT16>(Field(8, 4));
  Guid->Data3 = static_cast<UINT16>(Field(12, 4));
  for (size_t I = 0; I < 8; I++) {
    Guid->Data4[I] = static_cast<UINT8>(Field(16 + I * 2, 2));
  }
  return true;
}

// The inverse of ParseGuid, in upper case. The text is 36 characters and a terminator, which fits
// the 40-byte buffer.
std::string GuidText(const EFI_GUID &Guid) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

using host::Lower;

// One option: a flag, or one with a value (the next word, or after '=').
// Apply stores it; false with the message in Error on a bad value.
struct ShellOption {
  const char *Name;
  bool TakesValue;
  // A plain function pointer, so a handler keeps no state of its own and reaches the options only
  // through O.
  bool (*Apply)(Options &O, const std::string &Value, std::string *Error);
};

// A text option: std::string, or std::optional<std::string> where a given
// empty value differs from none.
template <auto Field> bool Store(Options &O, const std::string &Value, std::string *) {
  O.*Field = Value;
  return true;
}

// The member is a template argument, so each flag gets its own function with the signature the
// option table needs.
template <bool Options::*Field> bool Raise(Options &O, const std::string &, std::string *) {
  O.*Field = true;
  return true;
}

// Empty input is refused here although ParseHexBytes accepts it, so O.SetVar holds at least one
// byte whenever it is set.
bool SetVar(Options &O, const std::string &Value, std::string *Error) {
  std::vector<uint8_t> Bytes;
  if (!ParseHexBytes(Value, &Bytes) || Bytes.empty()) {
    *Error = "--set-var needs hexadecimal bytes, got '" + Value + "'";
    return false;
  }
  O.SetVar = Bytes;
  return true;
}

// Splits at the first '=', so the directory may contain more of them: "fs0=/a=b" maps fs0 to /a=b.
// Whether the directory exists is checked later, in Configure.
bool Map(Options &O, const std::string &Value, std::string *Error) {
  size_t At = Value.find('=');
  if (At == std::string::npos || At == 0 || At + 1 == Value.size()) {
    *Error = "--map needs DRIVE=DIR, got '" + Value + "'";
    return false;
  }
  O.Maps.push_back({Value.substr(0, At), Value.substr(At + 1)});
  return true;
}

// Parsed at once, so that a mistake in a fault is reported before the machine is powered on. Each
// use adds one fault.
bool Fail(Options &O, const std::string &Value, std::string *Error) {
  std::string Why;
  auto F = host::ParseFault(Value, &Why);
  if (!F) {
    *Error = "--fail " + Value + ": " + Why;
    return false;
  }
  O.Faults.push_back(*F);
  return true;
}

// --json and --prometheus: the document ZelConfig runs print.
template <const char *Render> bool RenderAs(Options &O, const std::string &, std::string *Error) {
  // Giving the same option twice is accepted; only two different documents conflict. The
  // comparison is of the text, as O.Render is a std::string.
  if (!O.Render.empty() && O.Render != Render) {
    *Error = "--json and --prometheus exclude each other";
    return false;
  }
  O.Render = Render;
  return true;
}
// Named arrays, because a string literal cannot itself be a template argument.
constexpr char kJson[] = "json";
constexpr char kPrometheus[] = "prometheus";

// Names must be unique: the search in ParseOptions runs through the whole table, so a later
// duplicate would win. The middle value tells the parser whether to fetch a value or to refuse
// one, before Apply is called.
const ShellOption kShellOptions[] = {
    {"--help", false, Raise<&Options::Help>},
    {"--version", false, Raise<&Options::Version>},
    {"--nvram", true, Store<&Options::Nvram>},
    {"--efivars", true, Store<&Options::Efivars>},
    {"--reset", false, Raise<&Options::Reset>},
    {"--set-var", true, SetVar},
    {"--delete-var", false, Raise<&Options::DeleteVar>},
    {"--dump-var", true, Store<&Options::DumpVar>},
    {"--keys", true, Store<&Options::Keys>},
    {"--no-key-input", false, Raise<&Options::NoKeyInput>},
    {"--virtual-time", false, Raise<&Options::VirtualTime>},
    {"--time", true, Store<&Options::Time>},
    {"--no-time", false, Raise<&Options::NoTime>},
    {"--map", true, Map},
    {"--cd", true, Store<&Options::Cd>},
    {"--fail", true, Fail},
    {"--debug", true, Store<&Options::Debug>},
    {"--script", true, Store<&Options::Script>},
    {"--json", false, RenderAs<kJson>},
    {"--prometheus", false, RenderAs<kPrometheus>},
    {"--platform", true, Store<&Options::Platform>},
};

// Parses the options; false (with the message in Error) on a mistake.
bool ParseOptions(const std::vector<std::string> &Args, Options *O, std::string *Error) {
  size_t I = 0;
  while (I < Args.size()) {
    const std::string &Arg = Args[I];
    // The "--" itself is dropped, which lets a command line begin with a word that looks like an
    // option.
    if (Arg == "--") {
      I++;
      break;
    }
    // A word with a single dash, such as "-s", ends the options too, as does an empty word.
    if (Arg.size() < 2 || Arg.compare(0, 2, "--") != 0) {
      break; // the command line starts here
    }
    // Without '=' Eq is npos and the name is the whole word. Only the first '=' separates, so
    // "--map=fs0=/tmp" gives the name "--map" and the value "fs0=/tmp".
    size_t Eq = Arg.find('=');
    std::string Name = Arg.substr(0, Eq);
    I++;
    const ShellOption *Found = nullptr;
    for (const auto &Option : kShellOptions) {
      Found = Name == Option.Name ? &Option : Found;
    }
    if (Found == nullptr) {
      *Error = "unknown option '" + Name + "' (see --help)";
      return false;
    }
    std::string Value;
    if (!Found->TakesValue) {
      if (Eq != std::string::npos) {
        *Error = "option " + Name + " takes no value";
        return false;
      }
    } else if (Eq != std::string::npos) {
      Value = Arg.substr(Eq + 1);
    } else if (I < Args.size()) {
      // The next word is the value whatever it looks like, so "--nvram --json" names a file
      // "--json".
      Value = Args[I++];
    } else {
      *Error = "option " + Name + " needs a value";
      return false;
    }
    if (!Found->Apply(*O, Value, Error)) {
      return false;
    }
  }
  O->Command.assign(Args.begin() + static_cast<std::ptrdiff_t>(I), Args.end());
  // Conflicts are checked once all options are known, so their order on the command line does not
  // matter.
  if (!O->Nvram.empty() && !O->Efivars.empty()) {
    *Error = "--nvram and --efivars exclude each other";
    return false;
  }
  // Turned into the ordinary command line "reset", so the rest of the code needs no special case.
  // Script is known to be empty by then, so the check of script against command below does not
  // trip over the command put in here.
  if (O->Reset) {
    if (!O->Command.empty() || !O->Script.empty()) {
      *Error = "--reset takes no command line and no --script";
      return false;
    }
    O->Command = {"reset"};
  }
  if (O->SetVar && O->DeleteVar) {
    *Error = "--set-var and --delete-var exclude each other";
    return false;
  }
  if (O->Time && O->NoTime) {
    *Error = "--time and --no-time exclude each other";
    return false;
  }
  if (!O->Script.empty() && !O->Command.empty()) {
    *Error = "give either a command line or --script, not both";
    return false;
  }
  return true;
}

// One emulated machine from its configuration to its last flush. It holds references to the
// options and the front end's streams and callbacks, so both must outlive it, and the callbacks
// given to the platform capture this object.
class Session {
public:
  Session(const Options &O, ShellIo &Io) : O_(O), Io_(Io) {}

  int Run();

private:
  bool Configure();
  void Boot(bool First);
  int RunLine(const std::vector<std::string> &Words);
  int RunCommand(const std::vector<std::u16string> &Argv);
  int Finish(const host::RunOutcome &Outcome);
  void Persist();
  void Console(const std::string &Text);
  int SetVar(const std::vector<std::string> &Words);
  int DumpStore(const std::vector<std::string> &Words);
  int Help();
  void HintIfAbsent(const std::vector<std::u16string> &Argv);
  int ShowVariable(const std::u16string &Name, const EFI_GUID &Guid);

  const Options &O_;
  ShellIo &Io_;
  host::Platform Plat_;
  // Null without --platform; then nothing is done at power-on or reset on the firmware's behalf.
  std::unique_ptr<Firmware> Fw_;
  // Written by the reset hook while the reset is under way, then printed and cleared by Finish.
  std::string FirmwareNote_;
  // Set by Finish and cleared by the line loop in Run once it boots the machine again. A single
  // command line ends without another boot.
  bool ResetHappened_ = false;
  // Stays set once a store, debug or dump file could not be written; the session goes on, but Run
  // returns kExitHostError.
  bool HostError_ = false;
  bool AbsentHinted_ = false;
};

// Called once, before Boot. On false the reason is already on Err and no command has run.
bool Session::Configure() {
  std::string Error;
  Plat_.ConsoleEcho = [this](const CHAR16 *Text) {
    // With a document to print, stdout carries only the document; the log
    // file is written as always.
    if (O_.Render.empty()) {
      *Io_.Out << host::Utf16ToUtf8(Text);
      // Flushed after each string so that text without a line end, such as a countdown, appears as
      // it is printed.
      Io_.Out->flush();
    }
  };
  Plat_.SetVirtualTime(O_.VirtualTime);
  if (O_.Time && !Plat_.SetFixedTime(*O_.Time)) {
    *Io_.Err << kSelf << "--time needs YYYY-MM-DDTHH:MM:SS, got '" << *O_.Time << "'\n";
    return false;
  }
  if (O_.NoTime) {
    Plat_.SetTimeMode(host::TimeMode::Fail);
  }
  if (O_.NoKeyInput) {
    Plat_.SetKeyInputPresent(false);
  }
  Plat_.SetKeyScript(O_.Keys.value_or(""));
  // The error_code form of current_path gives an empty path on failure instead of throwing.
  if (O_.Maps.empty()) {
    std::error_code Ec;
    Plat_.MapDrive("fs0", fs::current_path(Ec).string());
    Plat_.SetCurrentDirectory("fs0:\\");
  }
  for (const auto &Map : O_.Maps) {
    std::error_code Ec;
    if (!fs::is_directory(Map.second, Ec)) {
      *Io_.Err << kSelf << "--map " << Map.first << "=" << Map.second << ": no such directory\n";
      return false;
    }
    // Made absolute, so the mapping does not depend on the process's current directory later on.
    Plat_.MapDrive(Map.first, fs::absolute(Map.second, Ec).string());
  }
  if (!O_.Maps.empty()) {
    // The drive may be given with or without its colon: "fs1" and "fs1:" both lead to "fs1:\".
    // Reading the last character is valid because Map refuses an empty drive name.
    std::string Drive = O_.Maps.front().first;
    Plat_.SetCurrentDirectory((Drive.back() == ':' ? Drive : Drive + ":") + "\\");
  }
  // Applied after the defaults above, so that it replaces them.
  if (!O_.Cd.empty()) {
    Plat_.SetCurrentDirectory(O_.Cd);
  }
  bool Loaded = true;
  try {
    if (!O_.Nvram.empty()) {
      auto Store = std::make_unique<host::NvramFileVariables>(O_.Nvram);
      // A false result and an exception both end at the test of Loaded below. The store is handed
      // to the platform in either case of the result, but the session stops before a command could
      // use it.
      Loaded = Store->Load(&Error);
      Plat_.UseVariables(std::move(Store));
    }
    if (!O_.Efivars.empty()) {
      std::error_code Ec;
      if (!fs::is_directory(O_.Efivars, Ec)) {
        *Io_.Err << kSelf << "--efivars " << O_.Efivars << ": no such directory\n";
        return false;
      }
      auto Store = std::make_unique<host::EfivarfsVariables>(O_.Efivars);
      Store->Note = [this](const std::string &Line) { *Io_.Err << kSelf << Line << "\n"; };
      Plat_.UseVariables(std::move(Store));
    }
  } catch (const std::exception &) {
    Loaded = false;
    Error = O_.Nvram + ": malformed variable store";
  }
  if (!Loaded) {
    *Io_.Err << kSelf << Error << "\n";
    return false;
  }
  if (!O_.Platform.empty()) {
    auto Given = LoadProfile(O_.Platform, &Error);
    if (!Given) {
      *Io_.Err << kSelf << Error << "\n";
      return false;
    }
    Fw_ = std::make_unique<Firmware>(*Given);
  }
  // The hook runs in the middle of the reset, so it only keeps the firmware's message; Finish
  // prints it when the outcome is known. Every reset overwrites the message, with an empty one
  // when there is no simulated firmware.
  Plat_.OnResetSystem() = [this](host::Platform &P) {
    FirmwareNote_ = Fw_ ? Fw_->OnReset(P) : std::string();
  };
  // In place before Boot, since calls are counted over the whole run and not from the first
  // command.
  for (const auto &F : O_.Faults) {
    Plat_.AddFault(F);
  }
  // Neither a script nor a command line means a prompt, so key prompts are answered through the
  // front end's ReadKey.
  if (O_.Script.empty() && O_.Command.empty()) {
    Plat_.UseKeys(std::make_unique<host::PolledKeys>(Io_.ReadKey));
  }
  return true;
}

// Power-on: the firmware's own work, the variable options (first boot only)
// and the driver's load, as the emulated boot does before the first command.
void Session::Boot(bool First) {
  if (!First) {
    Plat_.PowerCycle();
  }
  // The firmware goes first, so the variable options act on what it created: with --platform and
  // --delete-var, a block created at power-on is deleted again before the driver loads.
  if (Fw_) {
    Fw_->PowerOn(Plat_);
  }
  // Limited to the first boot. Repeated after a reset, these options would undo the answer the
  // simulated firmware has just stored.
  if (First && O_.DeleteVar) {
    Plat_.DeleteVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
  }
  if (First && O_.SetVar) {
    Plat_.PutVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, *O_.SetVar);
  }
  // A failing driver is reported but does not end the session: the built-ins still work.
  EFI_STATUS Status = Plat_.LoadDriver();
  if (EFI_ERROR(Status)) {
    *Io_.Err << kSelf << "driver entry point returned " << host::StatusName(Status) << "\n";
  }
  Persist();
}

// Runs after every boot and every line that was run, so the files on disk keep up with the
// machine. A failure is reported and remembered without stopping the session.
void Session::Persist() {
  std::string Error;
  if (!Plat_.Variables().Flush(&Error)) {
    *Io_.Err << kSelf << Error << "\n";
    HostError_ = true;
  }
  if (!O_.Debug.empty()) {
    // Rewritten whole each time from the text collected so far, so the file never holds a line
    // twice.
    std::ofstream Out(O_.Debug, std::ios::binary | std::ios::trunc);
    Out << Plat_.DebugText();
    if (!Out) {
      *Io_.Err << kSelf << "cannot write " << O_.Debug << "\n";
      HostError_ = true;
    }
  }
}

// Text the shell itself prints goes to the console like any other, with CR LF line ends.
void Session::Console(const std::string &Text) {
  std::string Lines;
  for (char C : Text) {
    if (C == '\n') {
      Lines += '\r';
    }
    Lines += C;
  }
  // OutputString takes a pointer to non-const text, hence the local string; data() is terminated
  // by a null character. Going through ConOut also means ConsoleEcho sees this text, so --json and
  // --prometheus silence the built-ins as well.
  std::u16string Wide = host::Utf8ToUtf16(Lines);
  Plat_.SystemTable()->ConOut->OutputString(Plat_.SystemTable()->ConOut, Wide.data());
}

// Turns the outcome of an execution into an exit status. Reset is tested first, then a halt, and
// only a run that returned normally has a status to pass on.
int Session::Finish(const host::RunOutcome &Outcome) {
  Plat_.ClearConsole();
  if (Outcome.Reset) {
    *Io_.Err << kSelf << "system reset";
    if (!FirmwareNote_.empty()) {
      *Io_.Err << " (" << FirmwareNote_ << ")";
    }
    *Io_.Err << "\n";
    // Cleared so that a later message cannot repeat the note of this reset.
    FirmwareNote_.clear();
    ResetHappened_ = true;
    Persist();
    return 0;
  }
  Persist();
  if (Outcome.Halted) {
    *Io_.Err << kSelf << "system halted in a dead loop\n";
    return kExitHalted;
  }
  // Capped because a process exit status commonly keeps only the low byte: 256 would otherwise
  // turn into 0 and read as success.
  return Outcome.Status > 255 ? 255 : static_cast<int>(Outcome.Status);
}

// Argv must not be empty, as its first word is read several times; RunLine returns early on an
// empty line. The CommandRunning callback brackets the execution alone, not the rendering or the
// hints.
int Session::RunCommand(const std::vector<std::u16string> &Argv) {
  if (Io_.CommandRunning) {
    Io_.CommandRunning(true);
  }
  // The collector has to exist before Execute, since it gathers reports only while attached. Other
  // commands get none and so print no document, whatever the options say.
  std::optional<zelrender::Collector> Reports;
  if (!O_.Render.empty() && Lower(host::Utf16ToUtf8(Argv.front())) == "zelconfig") {
    Reports.emplace();
  }
  host::RunOutcome Outcome = Plat_.Execute(Argv);
  if (Io_.CommandRunning) {
    Io_.CommandRunning(false);
  }
  // Rendered right after the run, because the model is completed from the state the command left
  // behind. A run that ended in a reset or a halt gets its document too.
  if (Reports) {
    *Io_.Out << zelrender::RenderRun(*Reports, Argv, O_.Render);
    Io_.Out->flush();
  }
  if (!Outcome.Reset) {
    HintIfAbsent(Argv);
    // ZelShell lists the driver's commands in its own words; a person at the
    // prompt also learns of the built-ins, on Err so the transcript stays
    // the command's.
    if (Io_.Hints && O_.Script.empty() && O_.Command.empty() &&
        Lower(host::Utf16ToUtf8(Argv.front())) == "zelshell") {
      *Io_.Err << kZelShellBuiltinsHint;
      Io_.Err->flush();
    }
  }
  return Finish(Outcome);
}

// After a ZelConfig run that read the variable (-s, -t) and found none, with
// no simulated firmware to create it: how to get one. Said once, on Err, so
// the console transcript stays the command's own.
void Session::HintIfAbsent(const std::vector<std::u16string> &Argv) {
  // With --delete-var the absence was asked for, so there is nothing to hint at.
  if (AbsentHinted_ || Fw_ || O_.DeleteVar || Lower(host::Utf16ToUtf8(Argv.front())) != "zelconfig") {
    return;
  }
  bool Reads = false;
  for (size_t I = 1; I < Argv.size(); I++) {
    std::string Word = Lower(host::Utf16ToUtf8(Argv[I]));
    Reads = Reads || Word == "-s" || Word == "-t";
  }
  // Asks the store itself, so the command's output and status play no part.
  if (Reads && !Plat_.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid)) {
    *Io_.Err << kZelShellAbsentHint;
    Io_.Err->flush();
    AbsentHinted_ = true;
  }
}

// The built-ins, then the commands the driver installed, by the names the
// shell finds them by.
int Session::Help() {
  std::string Text = kBuiltinHelp;
  EFI_GUID DynGuid = gEfiShellDynamicCommandProtocolGuid;
  std::string Names;
  for (EFI_HANDLE H : Plat_.HandlesWith(DynGuid)) {
    // A handle whose protocol or name is missing is skipped rather than listed as an empty line.
    auto *Command = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Plat_.Lookup(H, DynGuid));
    if (Command != nullptr && Command->CommandName != nullptr) {
      Names += "  " + host::Utf16ToUtf8(Command->CommandName) + "\n";
    }
  }
  Console(Text + (Names.empty() ? "  (none: the driver is not loaded)\n" : Names));
  return 0;
}

// Serves dmpstore and also setvar without a value. The name and GUID are copied because
// GetVariable takes pointers to non-const data.
int Session::ShowVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  EFI_RUNTIME_SERVICES *Rt = Plat_.SystemTable()->RuntimeServices;
  std::u16string N = Name;
  EFI_GUID G = Guid;
  UINT32 Attributes = 0;
  UINTN Size = 0;
  // The usual two calls: the first, with no buffer, fails with EFI_BUFFER_TOO_SMALL and leaves the
  // needed size in Size, and the second fetches the data. A status other than that falls through
  // to the checks below.
  EFI_STATUS Status = Rt->GetVariable(N.data(), &G, &Attributes, &Size, nullptr);
  std::vector<uint8_t> Data;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Data.resize(Size);
    Status = Rt->GetVariable(N.data(), &G, &Attributes, &Size, Data.data());
  }
  if (Status == EFI_NOT_FOUND) {
    Console("dmpstore: No matching variables found. Guid " + GuidText(Guid) + ", Name " +
            host::Utf16ToUtf8(Name) + "\n");
    return kShellNotFound;
  }
  if (EFI_ERROR(Status)) {
    Console("dmpstore: GetVariable failed - " + host::StatusName(Status) + "\n");
    // UEFI marks errors in the top bit, and the low byte keeps the error's number:
    // EFI_DEVICE_ERROR gives 7.
    return static_cast<int>(Status & 0xFF);
  }
  Data.resize(Size);
  std::string Flags;
  const std::pair<uint32_t, const char *> Names[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                                                     {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                                                     {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"}};
  // Joined in table order, so attributes 7 print as "NV+RT+BS".
  for (const auto &F : Names) {
    if ((Attributes & F.first) != 0) {
      Flags += Flags.empty() ? "" : "+";
      Flags += F.second;
    }
  }
  char Line[128];
  std::snprintf(Line, sizeof(Line), "Variable %s '%s:%s' DataSize = 0x%02zX\n", Flags.c_str(),
                GuidText(Guid).c_str(), host::Utf16ToUtf8(Name).c_str(), Data.size());
  std::string Text = Line;
  // Sixteen bytes to a row, with a dash in front of the ninth. For 20 bytes the second row starts
  // at 00000010 and holds four bytes; the twelve missing ones become three blanks each, which
  // keeps the text column aligned.
  for (size_t Row = 0; Row < Data.size(); Row += 16) {
    std::snprintf(Line, sizeof(Line), "  %08zX:", Row);
    std::string Hex = Line;
    std::string Ascii;
    for (size_t I = Row; I < Row + 16; I++) {
      if (I < Data.size()) {
        std::snprintf(Line, sizeof(Line), "%c%02X", I == Row + 8 ? '-' : ' ', Data[I]);
        Hex += Line;
        // Only printable ASCII, 0x20 to 0x7E, is shown as itself.
        Ascii += Data[I] >= 0x20 && Data[I] < 0x7F ? static_cast<char>(Data[I]) : '.';
      } else {
        Hex += "   ";
      }
    }
    Text += Hex + "  *" + Ascii + "*\n";
  }
  Console(Text);
  return 0;
}

// Finds "NAME [-guid GUID] ..." in Words[1..]; the other words are left to the caller.
bool VariableOperands(const std::vector<std::string> &Words, std::u16string *Name, EFI_GUID *Guid,
                      std::vector<std::string> *Rest) {
  *Guid = kGlobalVariableGuid;
  Name->clear();
  // Starts behind the verb. "setvar Foo -guid G -nv =01" gives the name Foo and leaves "-nv" and
  // "=01" in Rest; -guid may also stand before the name.
  for (size_t I = 1; I < Words.size(); I++) {
    if (Lower(Words[I]) == "-guid") {
      if (I + 1 >= Words.size() || !ParseGuid(Words[I + 1], Guid)) {
        return false;
      }
      I++;
    } else if (Name->empty() && Words[I][0] != '-' && Words[I][0] != '=') {
      *Name = host::Utf8ToUtf16(Words[I]);
    } else {
      // A second bare word ends up here as well, and both callers answer it with their usage
      // message.
      Rest->push_back(Words[I]);
    }
  }
  return !Name->empty();
}

int Session::DumpStore(const std::vector<std::string> &Words) {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<std::string> Rest;
  if (!VariableOperands(Words, &Name, &Guid, &Rest) || !Rest.empty()) {
    Console("dmpstore: usage: dmpstore NAME [-guid GUID]\n");
    return kShellInvalidParameter;
  }
  return ShowVariable(Name, Guid);
}

int Session::SetVar(const std::vector<std::string> &Words) {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<std::string> Rest;
  // Mistakes are gathered in Ok instead of returning at once, so that all of them lead to the one
  // usage message below.
  bool Ok = VariableOperands(Words, &Name, &Guid, &Rest);
  UINT32 Attributes = 0;
  // Tells a missing "=" word from a bare "=", which gives zero bytes; in UEFI, setting a variable
  // with no data asks for its deletion.
  std::optional<std::vector<uint8_t>> Data;
  for (const auto &W : Rest) {
    std::string L = Lower(W);
    if (L == "-nv") {
      Attributes |= EFI_VARIABLE_NON_VOLATILE;
    } else if (L == "-bs") {
      Attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    } else if (L == "-rt") {
      Attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
    } else if (W[0] == '=' && !Data) {
      std::vector<uint8_t> Bytes;
      Ok = Ok && ParseHexBytes(W.substr(1), &Bytes);
      // Set even when the bytes did not parse. A second "=" word then finds Data taken and is
      // refused, so "=01 =02" is a usage error.
      Data = Bytes;
    } else {
      Ok = false;
    }
  }
  if (!Ok) {
    Console("setvar: usage: setvar NAME [-guid GUID] [-nv] [-bs] [-rt] [=HEXBYTES]\n");
    return kShellInvalidParameter;
  }
  // Attribute flags without a "=" word have no effect; the variable is just shown.
  if (!Data) {
    return ShowVariable(Name, Guid);
  }
  EFI_RUNTIME_SERVICES *Rt = Plat_.SystemTable()->RuntimeServices;
  if (Attributes == 0) {
    // Without attribute flags an existing variable keeps its attributes.
    auto Existing = Plat_.FindVariable(Name, Guid);
    // A new variable needs some access attribute, because UEFI treats a SetVariable without one as
    // a deletion.
    Attributes = Existing ? Existing->Attributes : EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }
  EFI_STATUS Status = Rt->SetVariable(Name.data(), &Guid, Attributes, Data->size(), Data->data());
  if (EFI_ERROR(Status)) {
    Console("setvar: SetVariable failed - " + host::StatusName(Status) + "\n");
    return static_cast<int>(Status & 0xFF);
  }
  return 0;
}

// One command line: a built-in, or a command dispatched through the shell.
int Session::RunLine(const std::vector<std::string> &Words) {
  // Built-ins that only print or store fall through to the flush at the end, while reset and the
  // driver's commands return through Finish, which does its own.
  if (Words.empty()) {
    return 0;
  }
  // A line that is not well-formed UTF-8 is refused, not guessed at.
  std::string Invalid = host::InvalidUtf8Word(Words, "word");
  if (!Invalid.empty()) {
    *Io_.Err << kSelf << "the command line's " << Invalid << ": not run\n";
    return kExitUsage;
  }
  // Only the verb is lowered, the other words keep their case. Built-ins are compared first, so
  // they hide a driver command of the same name.
  std::string Verb = Lower(Words[0]);
  int Status = 0;
  if (Verb == "echo") {
    std::string Text;
    for (size_t I = 1; I < Words.size(); I++) {
      // Words are joined by one blank, while blanks inside quotes survive the splitting: echo a
      // "b  c" prints "a b  c".
      Text += (I > 1 ? " " : "") + Words[I];
    }
    Console(Text + "\n");
  } else if (Verb == "help") {
    Status = Help();
  } else if (Verb == "setvar") {
    Status = SetVar(Words);
  } else if (Verb == "dmpstore") {
    Status = DumpStore(Words);
  } else if (Verb == "reset") {
    EFI_RUNTIME_SERVICES *Rt = Plat_.SystemTable()->RuntimeServices;
    // A reset does not return to its caller, so it runs under Guard, which reports it as an
    // outcome. The value returned here counts only when ResetSystem comes back, for instance
    // because a fault made it fail.
    host::RunOutcome Outcome = Plat_.Guard([Rt]() {
      Rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return static_cast<SHELL_STATUS>(EFI_DEVICE_ERROR & 0xFF);
    });
    return Finish(Outcome);
  } else {
    std::vector<std::u16string> Argv;
    for (const auto &W : Words) {
      Argv.push_back(host::Utf8ToUtf16(W));
    }
    return RunCommand(Argv);
  }
  Plat_.ClearConsole();
  Persist();
  return Status;
}

int Session::Run() {
  if (!Configure()) {
    return kExitHostError;
  }
  Boot(true);
  int Status = 0;
  // One command line runs once; if it resets the machine, there is no second boot.
  if (!O_.Command.empty()) {
    Status = RunLine(O_.Command);
  } else {
    std::ifstream Script;
    if (!O_.Script.empty()) {
      // Opened as binary, so line ends arrive unchanged and the loop below removes the carriage
      // return of CR LF files itself.
      Script.open(O_.Script, std::ios::binary);
      if (!Script) {
        *Io_.Err << kSelf << "cannot read script '" << O_.Script << "'\n";
        return kExitHostError;
      }
    }
    bool Interactive = O_.Script.empty();
    if (Interactive && Io_.Hints) {
      *Io_.Err << kZelShellStartHint;
      Io_.Err->flush();
    }
    std::string Line;
    while (true) {
      if (Interactive) {
        if (!Io_.ReadLineShowsPrompt) {
          *Io_.Out << kZelShellPrompt;
          Io_.Out->flush();
        }
        // A front end without a ReadLine callback counts as the end of input. The line break
        // leaves the cursor below the prompt.
        if (!Io_.ReadLine || !Io_.ReadLine(Line)) {
          *Io_.Out << "\r\n";
          break;
        }
      } else if (!std::getline(Script, Line)) {
        break;
      }
      if (!Line.empty() && Line.back() == '\r') {
        Line.pop_back();
      }
      size_t First = Line.find_first_not_of(" \t");
      // Scripts skip blank and # lines without echoing them. At the prompt a blank line only
      // brings the next prompt, and # has no special meaning.
      if (!Interactive && (First == std::string::npos || Line[First] == '#')) {
        continue;
      }
      if (!Interactive) {
        *Io_.Out << kZelShellPrompt << Line << "\r\n";
      } else if (Io_.EchoInput) {
        *Io_.Out << Line << "\r\n";
      }
      // The test for a blank line must come first, since splitting one gives no words and front()
      // would be invalid. Any other character starts a word, so there is one here. On exit, Status
      // stays that of the line before.
      if (First != std::string::npos && Lower(SplitCommandLine(Line).front()) == "exit") {
        break;
      }
      if (First == std::string::npos) {
        continue;
      }
      Status = RunLine(SplitCommandLine(Line));
      // The machine is booted again only after the line has been finished and its state saved, so
      // the next line meets a freshly loaded driver.
      if (ResetHappened_) {
        ResetHappened_ = false;
        Boot(false);
      }
    }
  }
  Persist();
  if (!O_.DumpVar.empty()) {
    auto Var = Plat_.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    std::error_code Ec;
    if (!Var) {
      // A file left from an earlier run would otherwise pass for the current contents. Ec keeps
      // remove from throwing on an error.
      fs::remove(O_.DumpVar, Ec);
    } else {
      std::ofstream Out(O_.DumpVar, std::ios::binary | std::ios::trunc);
      Out.write(reinterpret_cast<const char *>(Var->Data.data()),
                static_cast<std::streamsize>(Var->Data.size()));
      if (!Out) {
        *Io_.Err << kSelf << "cannot write " << O_.DumpVar << "\n";
        HostError_ = true;
      }
    }
  }
  // A host file that could not be written outweighs the command's own status, even a success.
  return HostError_ ? kExitHostError : Status;
}

} // namespace

// Quotes only switch the meaning of blanks and are removed, so they can stand inside a word: a "b
// c"d "" gives the three words a, b cd and an empty one. Nothing escapes a quote, backslashes are
// kept as they are for paths like fs0:\, and an unclosed quote runs to the end of the line.
std::vector<std::string> SplitCommandLine(const std::string &Line) {
  std::vector<std::string> Words;
  std::string Word;
  // Kept apart from Word being empty, so that "" still counts as a word.
  bool InWord = false;
  bool Quoted = false;
  for (char C : Line) {
    if (C == '"') {
      Quoted = !Quoted;
      InWord = true;
    } else if ((C == ' ' || C == '\t') && !Quoted) {
      if (InWord) {
        Words.push_back(Word);
        Word.clear();
        InWord = false;
      }
    } else {
      Word += C;
      InWord = true;
    }
  }
  if (InWord) {
    Words.push_back(Word);
  }
  return Words;
}

// The encoding is checked before the options are parsed, and with its own exit status. Help and
// version are answered only after parsing succeeded, so "--help --bogus" reports the unknown
// option.
int RunZelShell(const std::vector<std::string> &Args, ShellIo &Io) {
  Options O;
  std::string Error = host::InvalidUtf8Word(Args, "argument");
  if (!Error.empty()) {
    *Io.Err << kSelf << Error << ": nothing was run\n";
    return kExitUsage;
  }
  if (!ParseOptions(Args, &O, &Error)) {
    *Io.Err << kSelf << Error << "\n";
    return kExitHostError;
  }
  if (O.Help) {
    *Io.Out << kZelShellHelp;
    return 0;
  }
  if (O.Version) {
    *Io.Out << "zel-shell " << ZEL_VERSION << "\n";
    return 0;
  }
  // The session refers to O, which lives in this frame until Run has returned.
  Session S(O, Io);
  return S.Run();
}

} // namespace zelsim

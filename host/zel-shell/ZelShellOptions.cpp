/*
 * Turns zel-shell's argument words into an Options value. ParseOptions looks up each leading
 * option word in kShellOptions, finds its value, and lets the row's Apply function store it or
 * refuse it. Exclusions that need the whole line are checked last, so they hold in whichever order
 * the options came. On failure, Options keeps what was stored before the mistake.
 */
#include "zel-shell/ZelShellOptions.h"

#include "zel-shell/ZelShellWords.h"

namespace zelshell {

namespace {

// One option: a flag, or one with a value (the next word, or after '=').
// Apply stores it; false with the message in Error on a bad value.
struct ShellOption {
  const char *Name;
  bool TakesValue;
  bool (*Apply)(Options &O, const std::string &Value, std::string *Error);
};

// A text option: std::string, or std::optional<std::string> where a given
// empty value differs from none.
template <auto Field> bool Store(Options &O, const std::string &Value, std::string *) {
  // Assignment replaces, so a repeated option keeps its last value, whereas --map and --fail add
  // to their lists.
  O.*Field = Value;
  return true;
}

template <bool Options::*Field> bool Raise(Options &O, const std::string &, std::string *) {
  O.*Field = true;
  return true;
}

bool SetVar(Options &O, const std::string &Value, std::string *Error) {
  std::vector<uint8_t> Bytes;
  // ParseHexBytes accepts text without digits, such as a lone comma, and yields no bytes; the
  // second test refuses that.
  if (!ParseHexBytes(Value, &Bytes) || Bytes.empty()) {
    *Error = "--set-var needs hexadecimal bytes, got '" + Value + "'";
    return false;
  }
  O.SetVar = Bytes;
  return true;
}

bool Map(Options &O, const std::string &Value, std::string *Error) {
  // The first '=' splits, so the directory may contain more: "fs0=/tmp/a=b" maps fs0 to
  // "/tmp/a=b".
  size_t At = Value.find('=');
  if (At == std::string::npos || At == 0 || At + 1 == Value.size()) {
    *Error = "--map needs DRIVE=DIR, got '" + Value + "'";
    return false;
  }
  O.Maps.push_back({Value.substr(0, At), Value.substr(At + 1)});
  return true;
}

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
  // Giving the same option twice passes; only the other document's name is a conflict.
  if (!O.Render.empty() && O.Render != Render) {
    *Error = "--json and --prometheus exclude each other";
    return false;
  }
  O.Render = Render;
  return true;
}
// Named arrays, because a string literal cannot be a template argument.
constexpr char kJson[] = "json";
constexpr char kPrometheus[] = "prometheus";

const ShellOption kShellOptions[] = {
    {"--help", false, Raise<&Options::Help>},
    {"--version", false, Raise<&Options::Version>},
    {"--nvram", true, Store<&Options::Nvram>},
    {"--efivars", true, Store<&Options::Efivars>},
    {"--efivarfs-ok", false, Raise<&Options::EfivarfsOk>},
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

} // namespace

bool ParseOptions(const std::vector<std::string> &Args, Options *O, std::string *Error) {
  size_t I = 0;
  while (I < Args.size()) {
    const std::string &Arg = Args[I];
    if (Arg == "--") {
      I++;
      break;
    }
    // A word with a single dash, or an empty one, ends the options too, so "-s" reaches the
    // command.
    if (Arg.size() < 2 || Arg.compare(0, 2, "--") != 0) {
      break; // the command line starts here
    }
    size_t Eq = Arg.find('=');
    // Without '=', Eq is npos and substr takes the whole word.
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
      // "--time=" gives an empty value here, which is not the same as a missing one.
      Value = Arg.substr(Eq + 1);
    } else if (I < Args.size()) {
      // The next word is taken whatever it looks like: "--script --json" names a script "--json".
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
  // These two count as given only when their text is not empty.
  if (!O->Nvram.empty() && !O->Efivars.empty()) {
    *Error = "--nvram and --efivars exclude each other";
    return false;
  }
  if (O->Reset) {
    if (!O->Command.empty() || !O->Script.empty()) {
      *Error = "--reset takes no command line and no --script";
      return false;
    }
    // Set after the test for a command or script, so the last check below still passes;
    // Session::RunLine then handles it as the built-in reset.
    O->Command = {"reset"};
  }
  if (O->SetVar && O->DeleteVar) {
    *Error = "--set-var and --delete-var exclude each other";
    return false;
  }
  // Tests that the optional is set, not its text, so an empty --time still conflicts with
  // --no-time.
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

} // namespace zelshell

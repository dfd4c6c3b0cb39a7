// The first phase of a zelconfig run: the command line's own rules.
// zelconfig's options are taken out and checked, --help and --version
// answered, and ZelConfig's words parsed by the core's parser, so that the
// later phases know whether the run reads or writes the variable.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

struct Environment;

struct CommandLine {
  Options O;
  std::vector<std::u16string> Argv; // ZelConfig's command line, its name first
  Parsed Command;                   // what ZelConfig's parser makes of it
};

// Reads Args into *Line. The exit status when the run ends here: 0 after
// --help or --version, --history's, kExitUsage after one line on Err for an
// option mistake; nothing when the run goes on.
std::optional<int> ReadCommandLine(const std::vector<std::string> &Args, const Environment &Env,
                                   std::ostream &Out, std::ostream &Err, CommandLine *Line);

// ZelConfig's command line: its name, then the words zelconfig's options left.
std::vector<std::u16string> CommandWords(const Options &O);

// The words -t and -T, which ask for a task.
bool IsTaskWord(const std::string &Word);

} // namespace zelconfig

/*
 * Takes the raw arguments as far as a parsed ZelConfig command. ReadCommandLine has ParseOptions
 * fill the options, answers help, version, the task list and the history in that order, then
 * checks the option rules, and only after that builds ZelConfig's words and has them parsed. A
 * returned status ends the run; nullopt lets it go on with Line filled.
 */
#include "zelconfig/ZelconfigCommandLine.h"

#include "platform/Text.h"
#include "zelconfig/ZelconfigExit.h"
#include "zelconfig/ZelconfigRequests.h"
#include "zelconfig/ZelconfigRun.h"
#include "zelconfig/ZelconfigSelf.h"
#include "zelconfig/ZelconfigTasks.h"
#include "zelconfig/ZelconfigUsage.h"

namespace zelconfig {

namespace {

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

} // namespace

std::vector<std::u16string> CommandWords(const Options &O) {
  std::vector<std::u16string> Argv{u"ZelConfig"};
  for (const auto &Word : O.Command) {
    Argv.push_back(host::Utf8ToUtf16(Word));
  }
  return Argv;
}

bool IsTaskWord(const std::string &Word) {
  return Word == "-t" || Word == "-T";
}

// Parses into a throwaway Options and drops the error text, so asking prints nothing and changes
// nothing; arguments that do not parse want no keys.
bool WantsKeys(const std::vector<std::string> &Args) {
  Options O;
  std::string Error;
  return ParseOptions(Args, &O, &Error) && !O.Help && !O.Version && !O.ListTasks && !O.NoKeyInput;
}

std::optional<int> ReadCommandLine(const std::vector<std::string> &Args, const Environment &Env,
                                   std::ostream &Out, std::ostream &Err, CommandLine *Line) {
  Options &O = Line->O;
  std::string Error;
  if (!ParseOptions(Args, &O, &Error)) {
    Err << kSelf << Error << "\n";
    return kExitUsage;
  }
  if (O.Help) {
    Out << HelpText();
    return 0;
  }
  if (O.Version) {
    Out << "zelconfig " << ZEL_VERSION << "\n";
    return 0;
  }
  if (O.ListTasks) {
    Out << TaskListText();
    return 0;
  }
  if (O.History) {
    return PrintHistory(O, Env, Out, Err);
  }
  bool TaskWord = false;
  for (const auto &Word : O.Command) {
    TaskWord = TaskWord || IsTaskWord(Word);
  }
  if (O.Wait < 0) {
    Err << kSelf << "option --wait takes a whole number of seconds (0 to 86400)\n";
    return kExitUsage;
  }
  if (O.RenderGiven > 1) {
    Err << kSelf << "give one of --json, --prometheus, --summary and --check\n";
    return kExitUsage;
  }
  // json is not in this list, so --json together with -t passes this check.
  if ((O.Render == "prometheus" || O.Render == "summary" || O.Render == "check") && TaskWord) {
    Err << kSelf << "--" << O.Render << " shows a status: use it with -s, not with -t\n";
    return kExitUsage;
  }
  Line->Argv = CommandWords(O);
  Line->Command = ParseCommand(Line->Argv);
  // Needs the parsed command as well as the options, so it can only come after ParseCommand.
  if (std::optional<std::string> Refused = RefusedCombination(O, Line->Command)) {
    Err << kSelf << *Refused << "\n";
    return kExitUsage;
  }
  return std::nullopt;
}

} // namespace zelconfig

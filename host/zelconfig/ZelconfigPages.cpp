#include "zelconfig/ZelconfigPages.h"

#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigSteps.h"

namespace zelconfig {

std::vector<std::u16string> CommandWords(const Options &O);

bool PagesWithoutKeys(const std::vector<std::string> &Args, bool StdoutTerminal) {
  Options O;
  std::string Error;
  return !StdoutTerminal && ParseOptions(Args, &O, &Error) && !O.Help && !O.Version &&
         ParseCommand(CommandWords(O)).Help;
}

} // namespace zelconfig

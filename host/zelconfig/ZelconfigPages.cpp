/*
 * Tells whether help pages go to something other than a terminal, using throwaway options;
 * arguments that ParseOptions refuses give false.
 */
#include "zelconfig/ZelconfigPages.h"

#include "zelconfig/ZelconfigCommandLine.h"

namespace zelconfig {

bool PagesWithoutKeys(const std::vector<std::string> &Args, bool StdoutTerminal) {
  Options O;
  std::string Error;
  return !StdoutTerminal && ParseOptions(Args, &O, &Error) && !O.Help && !O.Version &&
         ParseCommand(CommandWords(O)).Help;
}

} // namespace zelconfig

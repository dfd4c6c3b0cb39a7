// zelconfig's own options: long ones, which cannot clash with ZelConfig's
// single-dash words. One table row per option: its name, whether it takes a
// value, what it sets and its line on the --help page.
#pragma once

#include <string>
#include <vector>

namespace zelconfig {

struct Options {
  std::string Efivars = "/sys/firmware/efi/efivars";
  bool EfivarsGiven = false;
  bool Reboot = false;
  bool NoKeyInput = false;
  bool ReplacePending = false; // -t may replace a request the firmware has not performed yet
  bool Version = false;
  bool Help = false;
  bool History = false; // --history: print the request history
  std::string Render;   // "json", "prometheus", "summary" or "check": print that instead of the console text
  unsigned RenderGiven = 0; // how many of --json, --prometheus, --summary and --check were given
  long Wait = 10;           // --wait: seconds -t waits for another writer's lock; -1 when not a number
  std::string Output;       // --output FILE: what stdout would carry goes to FILE, written safely
  bool WaitGiven = false;
  bool ListTasks = false;
  std::vector<std::string> Command; // ZelConfig's arguments
};

struct LongOption {
  const char *Name;  // "--efivars"
  const char *Value; // the value's name on the help page, nullptr for a flag
  void (*Apply)(Options &O, const std::string &Value);
  const char *Help; // its description on the help page (lines joined by '\n')
};

extern const LongOption kLongOptions[];
extern const size_t kLongOptionCount;

// Takes zelconfig's options out of Args (anywhere before a "--"; after it
// every word is ZelConfig's); the other words, in order, are ZelConfig's
// arguments. False with the message in Error on a mistake.
bool ParseOptions(const std::vector<std::string> &Args, Options *O, std::string *Error);

// The --help page.
std::string HelpText();

} // namespace zelconfig

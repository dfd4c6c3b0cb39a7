// zel-shell's options: long ones before the command line (or before "--").
// One table row per option: its name, whether it takes a value, and what it
// sets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/HostPlatform.h"

namespace zelshell {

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
  std::vector<std::pair<std::string, std::string>> Maps;
  std::string Cd;
  std::vector<host::Fault> Faults;
  std::string Debug;
  std::string Script;
  std::string Platform;
  bool Reset = false;
  bool EfivarfsOk = false; // --efivars may name a mounted efivarfs
  std::string Render; // "json" or "prometheus": ZelConfig runs print that document instead of the console
  bool Help = false;
  bool Version = false;
  std::vector<std::string> Command;
};

// Parses the options; false (with the message in Error) on a mistake. The
// words after them are the command line (Options::Command).
bool ParseOptions(const std::vector<std::string> &Args, Options *O, std::string *Error);

} // namespace zelshell

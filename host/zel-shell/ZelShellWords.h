// The words of zel-shell's command lines: hexadecimal bytes, GUIDs, and a
// line split into words (SplitCommandLine, declared in ZelShellRun.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Uefi.h"

namespace zelshell {

// "01 02,FF" -> {1, 2, 255}: pairs of hexadecimal digits, blanks, tabs and
// commas between them ignored; false on any other character or an odd digit.
bool ParseHexBytes(const std::string &Text, std::vector<uint8_t> *Bytes);

// "2A8EC022-11D0-43BB-A718-F0082239D8D0" -> EFI_GUID.
bool ParseGuid(const std::string &Text, EFI_GUID *Guid);

// An EFI_GUID as ParseGuid reads it, in upper case.
std::string GuidText(const EFI_GUID &Guid);

} // namespace zelshell

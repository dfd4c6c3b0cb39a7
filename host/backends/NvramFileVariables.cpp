#include "backends/NvramFileVariables.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Text.h"

namespace host {

bool NvramFileVariables::Load(std::string *Error) {
  std::ifstream In(Path_);
  if (!In) {
    return true; // a new store
  }
  std::string Line;
  unsigned LineNo = 0;
  while (std::getline(In, Line)) {
    LineNo++;
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::istringstream Fields(Line);
    std::string Name, GuidText, Hex;
    uint32_t Attributes = 0;
    if (!(Fields >> Name >> GuidText >> std::hex >> Attributes)) {
      *Error = Path_ + ":" + std::to_string(LineNo) + ": malformed variable line";
      return false;
    }
    Fields >> Hex;
    std::array<uint8_t, 16> GuidRaw{};
    if (GuidText.size() != 32) {
      *Error = Path_ + ":" + std::to_string(LineNo) + ": malformed GUID";
      return false;
    }
    // std::stoul throws on a digit that is not hexadecimal; the caller
    // reports a malformed store.
    for (size_t I = 0; I < 16; I++) {
      GuidRaw[I] = static_cast<uint8_t>(std::stoul(GuidText.substr(I * 2, 2), nullptr, 16));
    }
    std::vector<uint8_t> Data;
    if (Hex.size() % 2 != 0) {
      *Error = Path_ + ":" + std::to_string(LineNo) + ": odd number of hex digits";
      return false;
    }
    for (size_t I = 0; I < Hex.size(); I += 2) {
      Data.push_back(static_cast<uint8_t>(std::stoul(Hex.substr(I, 2), nullptr, 16)));
    }
    Variables_[{Utf8ToUtf16(Name), GuidRaw}] = Variable{Attributes, Data};
  }
  return true;
}

bool NvramFileVariables::Flush(std::string *Error) {
  std::ofstream Out(Path_, std::ios::trunc);
  if (!Out) {
    *Error = "cannot write " + Path_ + ": " + std::strerror(errno);
    return false;
  }
  Out << "# zel-shell variable store: NAME GUID-BYTES ATTRIBUTES DATA (hex)\n";
  char Byte[16];
  for (const auto &Entry : Variables_) {
    if ((Entry.second.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    Out << Utf16ToUtf8(Entry.first.first) << ' ';
    for (uint8_t B : Entry.first.second) {
      std::snprintf(Byte, sizeof(Byte), "%02x", B);
      Out << Byte;
    }
    std::snprintf(Byte, sizeof(Byte), " %x ", Entry.second.Attributes);
    Out << Byte;
    for (uint8_t B : Entry.second.Data) {
      std::snprintf(Byte, sizeof(Byte), "%02x", B);
      Out << Byte;
    }
    Out << '\n';
  }
  return static_cast<bool>(Out);
}

} // namespace host

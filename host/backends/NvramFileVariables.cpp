#include "backends/NvramFileVariables.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/Text.h"

namespace host {

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

// Text as bytes when it is nothing but pairs of hexadecimal digits: no sign,
// no prefix, no blank, and no digit on its own.
bool HexBytes(const std::string &Text, std::vector<uint8_t> *Bytes) {
  Bytes->clear();
  if (Text.size() % 2 != 0) {
    return false;
  }
  for (size_t I = 0; I < Text.size(); I += 2) {
    int High = HexDigit(Text[I]);
    int Low = HexDigit(Text[I + 1]);
    if (High < 0 || Low < 0) {
      return false;
    }
    Bytes->push_back(static_cast<uint8_t>(High << 4 | Low));
  }
  return true;
}

// The attributes: one to eight hexadecimal digits.
bool HexWord(const std::string &Text, uint32_t *Value) {
  *Value = 0;
  for (char C : Text) {
    int Digit = HexDigit(C);
    if (Digit < 0) {
      return false;
    }
    *Value = *Value << 4 | static_cast<uint32_t>(Digit);
  }
  return !Text.empty() && Text.size() <= 8;
}

} // namespace

bool NvramFileVariables::Load(std::string *Error) {
  std::ifstream In(Path_);
  if (!In) {
    return true; // a new store
  }
  std::string Line;
  unsigned LineNo = 0;
  // A line that is not exactly NAME GUID-BYTES ATTRIBUTES [DATA] is refused
  // with its number, and so the whole store: a store loaded in part would be
  // written back without the lines it skipped.
  auto Refuse = [&](const char *What) {
    *Error = Path_ + ":" + std::to_string(LineNo) + ": " + What;
    return false;
  };
  while (std::getline(In, Line)) {
    LineNo++;
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::istringstream Fields(Line);
    std::string Name, GuidText, AttributesText, Hex, Extra;
    uint32_t Attributes = 0;
    if (!(Fields >> Name >> GuidText >> AttributesText) || !HexWord(AttributesText, &Attributes)) {
      return Refuse("malformed variable line");
    }
    Fields >> Hex;
    if (Fields >> Extra) {
      return Refuse("malformed variable line");
    }
    std::vector<uint8_t> GuidBytes;
    std::array<uint8_t, 16> GuidRaw{};
    if (GuidText.size() != GuidRaw.size() * 2 || !HexBytes(GuidText, &GuidBytes)) {
      return Refuse("malformed GUID");
    }
    std::copy(GuidBytes.begin(), GuidBytes.end(), GuidRaw.begin());
    std::vector<uint8_t> Data;
    if (Hex.size() % 2 != 0) {
      return Refuse("odd number of hex digits");
    }
    if (!HexBytes(Hex, &Data)) {
      return Refuse("data that is not hexadecimal digits");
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

/*
 * Converts between command-line text and values: hexadecimal bytes, GUIDs and quoted words. Both
 * parsers check the whole text before they write their output, so a false return leaves the
 * caller's value unchanged.
 */
#include "zel-shell/ZelShellWords.h"

#include <cctype>
#include <cstdio>

#include "zel-shell/ZelShellRun.h"

namespace zelshell {

bool ParseHexBytes(const std::string &Text, std::vector<uint8_t> *Bytes) {
  std::string Digits;
  for (char C : Text) {
    if (C == ' ' || C == '\t' || C == ',') {
      continue;
    }
    // The cast matters: isxdigit is undefined for a negative char other than EOF.
    if (!std::isxdigit(static_cast<unsigned char>(C))) {
      return false;
    }
    Digits += C;
  }
  // Separators are already gone, so "1 2" is the single byte 0x12, while "1 23" fails.
  if (Digits.size() % 2 != 0) {
    return false;
  }
  Bytes->clear();
  for (size_t I = 0; I < Digits.size(); I += 2) {
    Bytes->push_back(static_cast<uint8_t>(std::stoul(Digits.substr(I, 2), nullptr, 16)));
  }
  return true;
}

bool ParseGuid(const std::string &Text, EFI_GUID *Guid) {
  if (Text.size() != 36 || Text[8] != '-' || Text[13] != '-' || Text[18] != '-' || Text[23] != '-') {
    return false;
  }
  std::string Hex;
  for (size_t I = 0; I < Text.size(); I++) {
    if (I == 8 || I == 13 || I == 18 || I == 23) {
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(Text[I]))) {
      return false;
    }
    Hex += Text[I];
  }
  // Offsets count digits in Hex, without dashes: Data2 starts at 8, Data4 at 16.
  auto Field = [&](size_t At, size_t Digits) { return std::stoul(Hex.substr(At, Digits), nullptr, 16); };
  Guid->Data1 = static_cast<UINT32>(Field(0, 8));
  Guid->Data2 = static_cast<UINT16>(Field(8, 4));
  Guid->Data3 = static_cast<UINT16>(Field(12, 4));
  for (size_t I = 0; I < 8; I++) {
    Guid->Data4[I] = static_cast<UINT8>(Field(16 + I * 2, 2));
  }
  return true;
}

std::string GuidText(const EFI_GUID &Guid) {
  // Needs 37: 32 digits, 4 dashes and the terminator.
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Guid.Data1,
                Guid.Data2, Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3],
                Guid.Data4[4], Guid.Data4[5], Guid.Data4[6], Guid.Data4[7]);
  return Text;
}

std::vector<std::string> SplitCommandLine(const std::string &Line) {
  std::vector<std::string> Words;
  std::string Word;
  bool InWord = false;
  bool Quoted = false;
  for (char C : Line) {
    if (C == '"') {
      Quoted = !Quoted;
      // A quote alone starts a word, so "" gives an empty word, and a"b c"d gives the one word ab
      // cd.
      InWord = true;
    } else if ((C == ' ' || C == '\t') && !Quoted) {
      if (InWord) {
        Words.push_back(Word);
        Word.clear();
        InWord = false;
      }
    } else {
      Word += C;
      InWord = true;
    }
  }
  // Stores the last word, including one whose quote was never closed.
  if (InWord) {
    Words.push_back(Word);
  }
  return Words;
}

} // namespace zelshell

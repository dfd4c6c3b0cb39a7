#include "platform/Text.h"

#include <cstdint>

namespace host {

char *EncodeUtf8(uint32_t C, char *Out) {
  if (C < 0x80) {
    *Out++ = static_cast<char>(C);
  } else if (C < 0x800) {
    *Out++ = static_cast<char>(0xC0 | (C >> 6));
    *Out++ = static_cast<char>(0x80 | (C & 0x3F));
  } else if (C < 0x10000) {
    *Out++ = static_cast<char>(0xE0 | (C >> 12));
    *Out++ = static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    *Out++ = static_cast<char>(0x80 | (C & 0x3F));
  } else {
    *Out++ = static_cast<char>(0xF0 | (C >> 18));
    *Out++ = static_cast<char>(0x80 | ((C >> 12) & 0x3F));
    *Out++ = static_cast<char>(0x80 | ((C >> 6) & 0x3F));
    *Out++ = static_cast<char>(0x80 | (C & 0x3F));
  }
  return Out;
}

std::string Utf16ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); I++) {
    uint32_t C = Text[I];
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      I++;
    }
    char Bytes[4];
    Out.append(Bytes, EncodeUtf8(C, Bytes));
  }
  return Out;
}

std::u16string Utf8ToUtf16(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    uint8_t B = static_cast<uint8_t>(Text[I]);
    uint32_t C = B;
    size_t Extra = 0;
    if (B >= 0xF0) {
      C = B & 0x07;
      Extra = 3;
    } else if (B >= 0xE0) {
      C = B & 0x0F;
      Extra = 2;
    } else if (B >= 0xC0) {
      C = B & 0x1F;
      Extra = 1;
    }
    I++;
    for (size_t K = 0; K < Extra && I < Text.size(); K++, I++) {
      C = (C << 6) | (static_cast<uint8_t>(Text[I]) & 0x3F);
    }
    if (C >= 0x10000) {
      C -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (C >> 10));
      Out += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
    } else {
      Out += static_cast<char16_t>(C);
    }
  }
  return Out;
}

std::string Lower(std::string Text) {
  for (char &C : Text) {
    if (C >= 'A' && C <= 'Z') {
      C = static_cast<char>(C - 'A' + 'a');
    }
  }
  return Text;
}

} // namespace host

/*
 * Converts text between UTF-16 and UTF-8 and lowers ASCII letters. Every UTF-8 read goes through
 * one strict decoder, DecodeOne, so the check in Utf8Invalid and the conversion in Utf8ToUtf16
 * agree on what is well formed. They differ in what follows a bad sequence: the check stops and
 * gives its offset, the conversion puts in a replacement character and goes on. No function keeps
 * state between calls.
 */
#include "platform/Text.h"

#include <cstdint>
#include <cstdio>

namespace host {

// No terminator is written, so the returned end is the only mark of the length. U+20AC takes the
// third branch and gives E2 82 AC, with Out advanced by 3.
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
      // Each half carries 10 bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra I++ keeps the low half from being encoded again.
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      I++;
    }
    char Bytes[4];
    Out.append(Bytes, EncodeUtf8(C, Bytes));
  }
  return Out;
}

namespace {

// The length of the UTF-8 sequence at Text[I] and its code point; 0 when the
// bytes there are not a well-formed sequence: a continuation byte or 0xF8..
// 0xFF as a lead, a missing continuation, an overlong form (C0 AF for '/'),
// a surrogate half (ED A0..BF) or a code point above U+10FFFF.
size_t DecodeOne(const std::string &Text, size_t I, uint32_t *Code) {
  struct Form {
    uint8_t Lead, LeadMask, Extra;
    uint32_t Least; // the smallest code point the form may carry
  };
  static const Form kForms[] = {
      {0x00, 0x80, 0, 0x0}, {0xC0, 0xE0, 1, 0x80}, {0xE0, 0xF0, 2, 0x800}, {0xF0, 0xF8, 3, 0x10000}};
  const uint8_t B = static_cast<uint8_t>(Text[I]);
  for (const Form &F : kForms) {
    if ((B & F.LeadMask) != F.Lead) {
      continue;
    }
    // The last continuation byte sits at I + Extra and must lie inside Text: E2 82 alone gives 0 +
    // 2 >= 2 and is refused before any read past the end.
    if (I + F.Extra >= Text.size() + (F.Extra == 0 ? 1 : 0)) {
      return 0; // cut short
    }
    uint32_t C = B & static_cast<uint8_t>(~F.LeadMask);
    for (size_t K = 1; K <= F.Extra; K++) {
      const uint8_t Next = static_cast<uint8_t>(Text[I + K]);
      if ((Next & 0xC0) != 0x80) {
        return 0;
      }
      C = (C << 6) | (Next & 0x3F);
    }
    // The range can only be judged once all bits are joined: F4 90 80 80 has the right shape but
    // gives 0x110000.
    if (C < F.Least || C > 0x10FFFF || (C >= 0xD800 && C <= 0xDFFF)) {
      return 0;
    }
    *Code = C;
    return 1 + F.Extra;
  }
  return 0;
}

void AppendUtf16(uint32_t C, std::u16string *Out) {
  if (C >= 0x10000) {
    C -= 0x10000;
    *Out += static_cast<char16_t>(0xD800 + (C >> 10));
    *Out += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
  } else {
    *Out += static_cast<char16_t>(C);
  }
}

} // namespace

size_t Utf8Invalid(const std::string &Text) {
  uint32_t C = 0;
  for (size_t I = 0; I < Text.size();) {
    size_t Length = DecodeOne(Text, I, &C);
    if (Length == 0) {
      return I;
    }
    I += Length;
  }
  return std::string::npos;
}

std::string InvalidUtf8Word(const std::vector<std::string> &Words, const char *Kind) {
  for (size_t W = 0; W < Words.size(); W++) {
    size_t Bad = Utf8Invalid(Words[W]);
    if (Bad != std::string::npos) {
      char Byte[8];
      std::snprintf(Byte, sizeof(Byte), "0x%02x", static_cast<uint8_t>(Words[W][Bad]));
      return std::string(Kind) + " " + std::to_string(W + 1) + " is not valid UTF-8 (byte " + Byte +
             " at offset " + std::to_string(Bad) + ")";
    }
  }
  return std::string();
}

std::u16string Utf8ToUtf16(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    uint32_t C = 0xFFFD;
    size_t Length = DecodeOne(Text, I, &C);
    AppendUtf16(Length == 0 ? 0xFFFD : C, &Out);
    // A bad byte moves the loop by one, so it always ends and resumes at the next byte: C0 AF
    // becomes two U+FFFD.
    I += Length == 0 ? 1 : Length;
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

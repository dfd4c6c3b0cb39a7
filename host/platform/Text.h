// Text helpers for the host side: UCS-2 / UTF-16 and UTF-8 conversions, and
// the ASCII lower case in which shell words, drive names and profile keys
// are compared.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// Code point C as UTF-8 into Out (room for 4 bytes); returns the end.
char *EncodeUtf8(uint32_t C, char *Out);
std::string Utf16ToUtf8(const std::u16string &Text);
std::u16string Utf8ToUtf16(const std::string &Text);
// Text with A-Z as a-z; every other byte (UTF-8 included) as it is.
std::string Lower(std::string Text);

} // namespace host

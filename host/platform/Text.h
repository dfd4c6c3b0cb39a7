// Text helpers for the host side: UCS-2 / UTF-16 and UTF-8 conversions, and
// the ASCII lower case in which shell words, drive names and profile keys
// are compared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Code point C as UTF-8 into Out (room for 4 bytes); returns the end.
char *EncodeUtf8(uint32_t C, char *Out);
std::string Utf16ToUtf8(const std::u16string &Text);
// Text as UTF-16. Only well-formed UTF-8 is decoded: a byte that does not
// start a well-formed sequence becomes U+FFFD, never another character (an
// overlong C0 AF is not '/'). Input from outside is checked first with
// Utf8Invalid and refused.
std::u16string Utf8ToUtf16(const std::string &Text);
// The offset of the first byte of Text that does not start a well-formed
// UTF-8 sequence (invalid lead, missing continuation, overlong form,
// surrogate, above U+10FFFF); std::string::npos when Text is all well formed.
size_t Utf8Invalid(const std::string &Text);
// "argument 3 is not valid UTF-8 (byte 0xc0 at offset 3)" for the first of
// Words that is not well formed (Kind names a word: "argument", "word");
// empty when all are.
std::string InvalidUtf8Word(const std::vector<std::string> &Words, const char *Kind);
// Text with A-Z as a-z; every other byte (UTF-8 included) as it is.
std::string Lower(std::string Text);

} // namespace host

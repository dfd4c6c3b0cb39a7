// UCS-2 / UTF-16 and UTF-8 conversions for the host side.
#pragma once

#include <string>

namespace emu {

std::string Utf16ToUtf8(const std::u16string &Text);
std::u16string Utf8ToUtf16(const std::string &Text);

} // namespace emu

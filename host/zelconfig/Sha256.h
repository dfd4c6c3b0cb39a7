// SHA-256 of a byte string, as lowercase hexadecimal: the digest the request
// history keeps of each block written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelconfig {

std::string Sha256Hex(const std::vector<uint8_t> &Bytes);

} // namespace zelconfig

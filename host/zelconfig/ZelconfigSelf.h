#pragma once

namespace zelconfig {

// The prefix of zelconfig's own lines on stderr.
inline constexpr const char *kSelf = "zelconfig: ";

} // namespace zelconfig

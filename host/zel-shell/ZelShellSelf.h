#pragma once

namespace zelshell {

// The prefix of zel-shell's own lines on stderr.
inline constexpr const char *kSelf = "zel-shell: ";

} // namespace zelshell

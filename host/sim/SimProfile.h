// Platform profiles of the simulated platform firmware: what the firmware
// reports in its ZEL answers (supported tasks, features, TPM, versions, key
// figures, KRM state) and the state that requests change. A profile is a
// small "key = value" text; host/sim/profiles/default.profile documents the
// format and is embedded here as the default platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/ZelPlatformRules.h"

namespace zelsim {

// A profile is the platform's state (the rules' own type) with a name.
struct Profile : ZEL_PLATFORM_STATE {
  std::string Name = "unnamed";
};

// The text of host/sim/profiles/default.profile: the platform with every feature.
extern const char *const kDefaultProfileText;

// Parses a profile text; Origin names it in error messages ("FILE:LINE: ...").
std::optional<Profile> ParseProfile(const std::string &Text, const std::string &Origin, std::string *Error);
// The canonical text of a profile: every key, in a fixed order. Parsing it
// gives the same profile back.
std::string FormatProfile(const Profile &P);
// "default" is the embedded profile; anything else is the path of a profile file.
std::optional<Profile> LoadProfile(const std::string &NameOrPath, std::string *Error);

} // namespace zelsim

// Platform profiles of the simulated platform firmware: what the firmware
// reports in its ZEL answers (supported tasks, features, TPM, versions, key
// figures, KRM state) and the state that requests change. A profile is a
// small "key = value" text; host/sim/profiles/default.profile documents the
// format and is embedded here as the default platform.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelsim {

struct Profile {
  std::string Name = "unnamed";
  bool InBand = true;
  std::array<uint8_t, 16> Tasks{}; // bit (n mod 8) of byte (n div 8): task n supported
  uint16_t FeatureSupported = 0;
  uint16_t FeatureEnabled = 0;
  bool Tpm20 = true;
  bool TpmLocked = false;
  uint8_t ImplMajor = 2;
  uint8_t ImplMinor = 0;
  uint16_t XrgnqMaxKeys = 0;
  uint8_t XrgnqMaxKeyIdBits = 0;
  uint8_t XrgnqKeyIdBits = 0;
  uint16_t XrgnqKeysAvailable = 0;
  uint8_t QrnMaxKeyIdBits = 0;
  uint8_t QrnKeyIdBits = 0;
  bool KrmFlashUpdateOutsideSmm = false;
  uint8_t KrmCpldCount = 1;
  bool KrmCwlLevel1 = false;
  bool KrmCwlLevel2 = false;
  bool KrmProvisioned = false;
  bool KrmLocked = false;
  uint8_t KrmRecoveryCount = 0;
  uint8_t KrmLastRecoveryReason = 0;
  uint8_t KrmPanicCount = 0;
  uint8_t KrmLastPanicReason = 0;

  bool TaskSupported(uint8_t Task) const { return Task < 128 && (Tasks[Task / 8] >> (Task % 8) & 1) != 0; }
  bool Supports(uint16_t Feature) const { return (FeatureSupported & Feature) != 0; }
  bool Enabled(uint16_t Feature) const { return (FeatureEnabled & Feature) != 0; }
  // The KRM State word of the Feature Support Discovery record.
  uint16_t KrmState() const;
  // #of QRN Keys available: 2^bits - 1, at most 0xFFFF.
  uint16_t QrnKeysAvailable() const;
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

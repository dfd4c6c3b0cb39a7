#include "sim/SimProfile.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ZelShellCommands.h"
#include "platform/Text.h"

namespace zelsim {

// LoadProfile parses this text like a file, so its comment lines count in error positions.
// ParseProfile starts from a fresh Profile and not from this text, so the rule for missing keys
// holds only while the defaults of Profile equal the values listed here.
const char *const kDefaultProfileText =
    R"PROFILE(# zel-shell platform profile: what the simulated platform firmware reports
# and how it answers ZEL requests. This one is the platform with every
# feature; zel-shell embeds it as "--platform default".
#
# Format: one "key = value" per line; blank lines and lines starting with #
# are ignored; keys may come in any order and a missing key keeps the value
# given below. Numbers are decimal or 0x-prefixed hexadecimal.
#   name                  a word naming the platform
#   in-band               yes/no: in-band ZEL support. Without it the firmware
#                         neither creates OobVbhTpmData nor acts on requests.
#   tasks                 the supported-task bitmap: hexadecimal task numbers
#                         as typed after -t, or "none"
#   feature-supported     Feature Supported: names out of VBH dTPM fTPM QRN
#                         BQA KRM XRGNQ GNQ, "none", or one 0x number
#   feature-enabled       Feature Enabled at first power-on (same forms);
#                         the TPM, VBH, GNQ, XRGNQ, QRN tasks change it, and
#                         the KRM bit follows krm-provisioned
#   tpm                   2.0 or 1.2: TPM Usage bit 2
#   tpm-locked            yes/no: TPM clear tasks fail with "TPM Locked"
#   implementation-version  MAJOR.MINOR (decimal, 0-255 each); below 2 the
#                         GNQ/XRGNQ Handler record carries no status codes
#   xrgnq-max-keys        Max #of XRGNQ Keys allowed
#   xrgnq-max-keyid-bits  Max #of Bits allowed for XRGNQ KeyID (also the
#                         GNQ/XRGNQ Handler record's Max #of Bits available)
#   xrgnq-keyid-bits      #of Bits allocated for XRGNQ KeyID
#   xrgnq-keys-available  #of XR-GNQ Keys available (also the GNQ/XRGNQ
#                         Handler record's Max #of XRGNQ Keys Available)
#   qrn-max-keyid-bits    largest #of Key ID Bits a QRN request may set
#   qrn-keyid-bits        #of Bits allocated for QRN KeyID at first power-on;
#                         #of QRN Keys available is 2^bits - 1 (at most 0xFFFF)
#   krm-flash-update-outside-smm, krm-cwl-level1, krm-cwl-level2,
#   krm-provisioned, krm-locked   yes/no: the KRM State bits (KRM supported
#                         is the KRM bit of feature-supported)
#   krm-cpld-count        number of CPLD devices, 0-15 (KRM State bits 8-11)
#   krm-recovery-count, krm-last-recovery-reason, krm-panic-count,
#   krm-last-panic-reason  the KRM counters and reasons, 0-255
#
# The state that requests change (feature-enabled, krm-provisioned,
# krm-locked, qrn-keyid-bits) is kept in the --nvram store and survives
# resets; editing the profile starts the simulated machine afresh.
name = every-feature
in-band = yes
tasks = 01 02 03 04 05 06 0B 0C 0D 0E 0F 10 11 17 19 1A
feature-supported = VBH dTPM fTPM QRN BQA KRM XRGNQ GNQ
feature-enabled = VBH fTPM BQA GNQ
tpm = 2.0
tpm-locked = no
implementation-version = 2.1
xrgnq-max-keys = 0x003F
xrgnq-max-keyid-bits = 6
xrgnq-keyid-bits = 6
xrgnq-keys-available = 0x003F
qrn-max-keyid-bits = 8
qrn-keyid-bits = 0
krm-flash-update-outside-smm = no
krm-cpld-count = 1
krm-cwl-level1 = yes
krm-cwl-level2 = no
krm-provisioned = no
krm-locked = no
krm-recovery-count = 0
krm-last-recovery-reason = 0
krm-panic-count = 0
krm-last-panic-reason = 0
)PROFILE";

namespace {

struct FeatureName {
  const char *Name;
  uint16_t Mask;
};
// FeatureList writes names in this order. A name must not contain whitespace, because
// ParseFeatures splits its input there.
const FeatureName kFeatures[] = {{"VBH", ZEL_FEATURE_VBH},     {"dTPM", ZEL_FEATURE_DTPM},
                                 {"fTPM", ZEL_FEATURE_FTPM},   {"QRN", ZEL_FEATURE_QRN},
                                 {"BQA", ZEL_FEATURE_BQA},     {"KRM", ZEL_FEATURE_KRM},
                                 {"XRGNQ", ZEL_FEATURE_XRGNQ}, {"GNQ", ZEL_FEATURE_GNQ}};

using host::Lower;

// Strips the carriage return as well, since getline leaves it on lines that end in CR LF. Text
// made up of nothing but these characters gives an empty string.
std::string Trim(const std::string &Text) {
  size_t Begin = Text.find_first_not_of(" \t\r");
  if (Begin == std::string::npos) {
    return std::string();
  }
  size_t End = Text.find_last_not_of(" \t\r");
  return Text.substr(Begin, End - Begin + 1);
}

// Runs of whitespace count as one separator, so no word is ever empty and blank text gives an
// empty list.
std::vector<std::string> Split(const std::string &Text) {
  std::vector<std::string> Words;
  std::istringstream In(Text);
  std::string Word;
  while (In >> Word) {
    Words.push_back(Word);
  }
  return Words;
}

// Decimal, or hexadecimal with 0x; false when not a number up to Max.
bool ParseNumber(const std::string &Text, unsigned long Max, unsigned long *Value) {
  // strtoul would accept a sign and wrap a negative number round to a large positive one, so signs
  // are refused first.
  if (Text.empty() || Text[0] == '-' || Text[0] == '+') {
    return false;
  }
  char *End = nullptr;
  bool Hex = Text.size() > 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  // The base is given outright, so a leading zero does not mean octal: "010" is ten. A bare "0x"
  // is read as decimal, stops at the x and fails the check below. A number too large for unsigned
  // long comes back as ULONG_MAX, which exceeds the limits used here. On failure *Value keeps its
  // old content.
  unsigned long V = std::strtoul(Text.c_str(), &End, Hex ? 16 : 10);
  if (End == nullptr || *End != 0 || V > Max) {
    return false;
  }
  *Value = V;
  return true;
}

bool ParseHexByte(const std::string &Text, unsigned long *Value) {
  // At most two digits and no 0x prefix, so the result cannot exceed 0xFF: "1A" gives 26. Checking
  // the characters first lets strtoul run without an end pointer.
  if (Text.empty() || Text.size() > 2 ||
      Text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  *Value = std::strtoul(Text.c_str(), nullptr, 16);
  return true;
}

bool ParseYesNo(const std::string &Text, bool *Value) {
  std::string L = Lower(Text);
  if (L == "yes") {
    *Value = true;
    return true;
  }
  if (L == "no") {
    *Value = false;
    return true;
  }
  return false;
}

bool ParseFeatures(const std::string &Text, uint16_t *Value) {
  std::vector<std::string> Words = Split(Text);
  // "none" counts only as the sole word. Next to other words it is looked up as a feature name and
  // rejected.
  if (Words.size() == 1 && Lower(Words[0]) == "none") {
    *Value = 0;
    return true;
  }
  unsigned long Number = 0;
  // A number needs the 0x prefix here. A plain decimal such as "12" falls through to the name
  // lookup and fails, as does a hexadecimal value above 0xFFFF.
  if (Words.size() == 1 && Words[0].size() > 2 && (Words[0][1] == 'x' || Words[0][1] == 'X') &&
      ParseNumber(Words[0], 0xFFFF, &Number)) {
    *Value = static_cast<uint16_t>(Number);
    return true;
  }
  if (Words.empty()) {
    return false;
  }
  uint16_t Mask = 0;
  for (const auto &W : Words) {
    bool Found = false;
    for (const auto &F : kFeatures) {
      if (Lower(W) == Lower(F.Name)) {
        // Names are combined with OR, so repeating one or changing the order gives the same mask.
        Mask = static_cast<uint16_t>(Mask | F.Mask);
        Found = true;
      }
    }
    if (!Found) {
      return false;
    }
  }
  *Value = Mask;
  return true;
}

std::string YesNo(bool Value) {
  return Value ? "yes" : "no";
}

std::string FeatureList(uint16_t Mask) {
  std::string Out;
  uint16_t Named = 0;
  for (const auto &F : kFeatures) {
    Named = static_cast<uint16_t>(Named | F.Mask);
  }
  // If even one set bit has no name, the whole mask is written as a number, because a list of
  // names would lose that bit. ParseFeatures accepts this form, so the value survives the round
  // trip.
  if ((Mask & ~Named) != 0) {
    char Text[8];
    std::snprintf(Text, sizeof(Text), "0x%04X", Mask);
    return Text;
  }
  for (const auto &F : kFeatures) {
    if ((Mask & F.Mask) != 0) {
      Out += Out.empty() ? "" : " ";
      Out += F.Name;
    }
  }
  return Out.empty() ? "none" : Out;
}

// One key of the profile text: how its value is read into a profile and
// written back from one. FormatProfile writes the keys in this order.
struct ProfileKey {
  const char *Name;
  // Returns false for a value it rejects. P may already be changed by then, which does no harm
  // because ParseProfile gives up its Profile on the first failure.
  bool (*Parse)(const std::string &Value, Profile &P);
  std::string (*Format)(const Profile &P);
};

// Field is a template argument because the lambdas must convert to plain function pointers, which
// a lambda with captures cannot do. The other key templates below rely on the same rule.
template <bool ZEL_PLATFORM_STATE::*Field> constexpr ProfileKey Flag(const char *Name) {
  return {Name, [](const std::string &Value, Profile &P) { return ParseYesNo(Value, &(P.*Field)); },
          [](const Profile &P) { return YesNo(P.*Field); }};
}

// A byte up to Max, written in decimal.
template <uint8_t ZEL_PLATFORM_STATE::*Field, unsigned long Max> constexpr ProfileKey Byte(const char *Name) {
  // Max must not exceed 0xFF, or the cast to uint8_t below would cut off high bits. With Max 0x0F,
  // as for krm-cpld-count, "15" is accepted and "16" rejected.
  return {Name,
          [](const std::string &Value, Profile &P) {
            unsigned long N = 0;
            if (!ParseNumber(Value, Max, &N)) {
              return false;
            }
            P.*Field = static_cast<uint8_t>(N);
            return true;
          },
          [](const Profile &P) { return std::to_string(unsigned(P.*Field)); }};
}

// A 16-bit count, written as 0xHHHH.
template <uint16_t ZEL_PLATFORM_STATE::*Field> constexpr ProfileKey Word(const char *Name) {
  return {Name,
          [](const std::string &Value, Profile &P) {
            unsigned long N = 0;
            if (!ParseNumber(Value, 0xFFFF, &N)) {
              return false;
            }
            P.*Field = static_cast<uint16_t>(N);
            return true;
          },
          [](const Profile &P) {
            char Text[8];
            std::snprintf(Text, sizeof(Text), "0x%04X", P.*Field);
            return std::string(Text);
          }};
}

template <uint16_t ZEL_PLATFORM_STATE::*Field> constexpr ProfileKey Features(const char *Name) {
  return {Name, [](const std::string &Value, Profile &P) { return ParseFeatures(Value, &(P.*Field)); },
          [](const Profile &P) { return FeatureList(P.*Field); }};
}

bool ParseName(const std::string &Value, Profile &P) {
  // The name must be one nonempty word. ParseProfile has already trimmed the value, so a blank
  // found here lies inside it.
  P.Name = Value;
  return !Value.empty() && Value.find_first_of(" \t") == std::string::npos;
}

// Task numbers 00-7F in hexadecimal, or none.
bool ParseTasks(const std::string &Value, Profile &P) {
  // Clearing the bitmap first makes the list replace what P held instead of adding to it.
  std::fill(std::begin(P.Tasks), std::end(P.Tasks), 0);
  std::vector<std::string> Words = Split(Value);
  if (Words.size() == 1 && Lower(Words[0]) == "none") {
    return true;
  }
  for (const auto &W : Words) {
    unsigned long N = 0;
    if (!ParseHexByte(W, &N) || N > 0x7F) {
      return false;
    }
    // Eight tasks share a byte, lowest number in the lowest bit. Task 1A is 26, so it sets bit 2
    // of Tasks[3]. The 0x7F limit above keeps the index at 15 or below.
    P.Tasks[N / 8] = static_cast<uint8_t>(P.Tasks[N / 8] | 1U << (N % 8));
  }
  // An empty value is an error; a platform without tasks has to say "none".
  return !Words.empty();
}

std::string FormatTasks(const Profile &P) {
  std::string Tasks;
  char Text[8];
  // Walking the numbers upward gives one fixed spelling for a bitmap, whatever order or repeats
  // the input had: "0B 01 01" comes back as "01 0B". PowerOn's text comparison depends on this.
  for (unsigned Task = 0; Task < 128; Task++) {
    if (P.TaskSupported(static_cast<uint8_t>(Task))) {
      std::snprintf(Text, sizeof(Text), "%s%02X", Tasks.empty() ? "" : " ", Task);
      Tasks += Text;
    }
  }
  return Tasks.empty() ? "none" : Tasks;
}

bool ParseTpm(const std::string &Value, Profile &P) {
  // The comparison is exact, so "2" or "2.00" is rejected.
  P.Tpm20 = Value == "2.0";
  return Value == "2.0" || Value == "1.2";
}

// MAJOR.MINOR, each a decimal byte.
bool ParseVersion(const std::string &Value, Profile &P) {
  size_t Dot = Value.find('.');
  unsigned long Major = 0;
  unsigned long Minor = 0;
  // The test for a dot comes first, so the substr calls run only with a valid position. The split
  // is at the first dot: "2.1" gives 2 and 1, while "2.1.3" leaves "1.3" for the minor part, which
  // is no number. "2." fails on its empty minor part.
  bool Ok = Dot != std::string::npos && Value.find('x') == std::string::npos &&
            ParseNumber(Value.substr(0, Dot), 0xFF, &Major) &&
            ParseNumber(Value.substr(Dot + 1), 0xFF, &Minor);
  P.ImplMajor = static_cast<uint8_t>(Major);
  P.ImplMinor = static_cast<uint8_t>(Minor);
  return Ok;
}

// Names must be lower case, since ParseProfile lowers the key before comparing. A Profile member
// without a row here is neither saved nor noticed when PowerOn compares profiles. Renaming or
// reordering rows, or changing how one is formatted, makes the texts differ from those already
// stored, so the simulated machine starts afresh.
const ProfileKey kKeys[] = {
    {"name", ParseName, [](const Profile &P) { return P.Name; }},
    Flag<&Profile::InBand>("in-band"),
    {"tasks", ParseTasks, FormatTasks},
    Features<&Profile::FeatureSupported>("feature-supported"),
    Features<&Profile::FeatureEnabled>("feature-enabled"),
    {"tpm", ParseTpm, [](const Profile &P) { return std::string(P.Tpm20 ? "2.0" : "1.2"); }},
    Flag<&Profile::TpmLocked>("tpm-locked"),
    {"implementation-version", ParseVersion,
     [](const Profile &P) {
       return std::to_string(unsigned(P.ImplMajor)) + "." + std::to_string(unsigned(P.ImplMinor));
     }},
    Word<&Profile::XrgnqMaxKeys>("xrgnq-max-keys"),
    Byte<&Profile::XrgnqMaxKeyIdBits, 0xFF>("xrgnq-max-keyid-bits"),
    Byte<&Profile::XrgnqKeyIdBits, 0xFF>("xrgnq-keyid-bits"),
    Word<&Profile::XrgnqKeysAvailable>("xrgnq-keys-available"),
    Byte<&Profile::QrnMaxKeyIdBits, 0xFF>("qrn-max-keyid-bits"),
    Byte<&Profile::QrnKeyIdBits, 0xFF>("qrn-keyid-bits"),
    Flag<&Profile::KrmFlashUpdateOutsideSmm>("krm-flash-update-outside-smm"),
    Byte<&Profile::KrmCpldCount, 0x0F>("krm-cpld-count"),
    Flag<&Profile::KrmCwlLevel1>("krm-cwl-level1"),
    Flag<&Profile::KrmCwlLevel2>("krm-cwl-level2"),
    Flag<&Profile::KrmProvisioned>("krm-provisioned"),
    Flag<&Profile::KrmLocked>("krm-locked"),
    Byte<&Profile::KrmRecoveryCount, 0xFF>("krm-recovery-count"),
    Byte<&Profile::KrmLastRecoveryReason, 0xFF>("krm-last-recovery-reason"),
    Byte<&Profile::KrmPanicCount, 0xFF>("krm-panic-count"),
    Byte<&Profile::KrmLastPanicReason, 0xFF>("krm-last-panic-reason"),
};

} // namespace

// Error must point to a string, as it is written on failure without a check; on success it is left
// untouched. Text with no keys is valid and gives a default Profile.
std::optional<Profile> ParseProfile(const std::string &Text, const std::string &Origin, std::string *Error) {
  Profile P;
  std::istringstream In(Text);
  std::string Line;
  unsigned LineNo = 0;
  auto Fail = [&](const std::string &Message) {
    *Error = Origin + ":" + std::to_string(LineNo) + ": " + Message;
    return std::nullopt;
  };
  while (std::getline(In, Line)) {
    // Blank and comment lines are counted too, so the number in a message matches the line in the
    // source text.
    LineNo++;
    std::string Content = Trim(Line);
    // A # starts a comment only at the beginning of a line. In "tpm = 2.0 # new" it belongs to the
    // value, which ParseTpm then rejects.
    if (Content.empty() || Content[0] == '#') {
      continue;
    }
    // The first = separates key and value, so a value may itself contain one.
    size_t Eq = Content.find('=');
    if (Eq == std::string::npos) {
      return Fail("expected 'key = value'");
    }
    std::string Key = Lower(Trim(Content.substr(0, Eq)));
    std::string Value = Trim(Content.substr(Eq + 1));
    const ProfileKey *Found = nullptr;
    for (const auto &K : kKeys) {
      if (Key == K.Name) {
        Found = &K;
      }
    }
    if (Found == nullptr) {
      return Fail("unknown key '" + Key + "'");
    }
    // A key may be repeated; each parser overwrites its field, so the last line wins.
    if (!Found->Parse(Value, P)) {
      return Fail("bad value '" + Value + "' for " + Key);
    }
  }
  return P;
}

// Writes every key, including those still at their defaults, so the text does not depend on what
// the source profile left out.
std::string FormatProfile(const Profile &P) {
  std::string Out;
  for (const auto &K : kKeys) {
    Out += std::string(K.Name) + " = " + K.Format(P) + "\n";
  }
  return Out;
}

std::optional<Profile> LoadProfile(const std::string &NameOrPath, std::string *Error) {
  // The word is matched exactly and before the file system is tried, so a file called default
  // needs a path such as "./default".
  if (NameOrPath == "default") {
    return ParseProfile(kDefaultProfileText, "default", Error);
  }
  std::ifstream In(NameOrPath, std::ios::binary);
  if (!In) {
    *Error = "cannot read profile '" + NameOrPath + "'";
    return std::nullopt;
  }
  std::ostringstream Text;
  // An empty file leaves Text empty, which ParseProfile accepts as a profile made up of defaults.
  Text << In.rdbuf();
  return ParseProfile(Text.str(), NameOrPath, Error);
}

} // namespace zelsim

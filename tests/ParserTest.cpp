// ZelConfig's command-line parser, called directly: option bits, message
// bits, operands, the log directory and the recorded option words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"
#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace {

// Hands argument vectors to ZelParseParameters and compares what it leaves in mZelConfigParams and
// mZelLog with an expected Parsed value. ParseLine splits a line into words, ParseWords resets the
// globals, builds the vector and parses, and Collect copies the outcome for ExpectParsed. The
// results live in globals, so a parse has to be preceded by ResetRunState. A table covers the
// ordinary command lines, and the tests after it take on length limits, null arguments and wide
// characters.
constexpr uint32_t H = ZEL_OPT_HELP;
constexpr uint32_t S = ZEL_OPT_STATUS;
constexpr uint32_t T = ZEL_OPT_TASK;
constexpr uint32_t N = ZEL_OPT_NO_RESET;
constexpr uint32_t A = ZEL_OPT_ADVANCED;
constexpr uint32_t P = ZEL_OPT_INFO;
constexpr uint32_t Z = ZEL_OPT_PATH;
constexpr uint32_t V = ZEL_OPT_VERBOSE;
constexpr uint32_t E = ZEL_OPT_DATA;

// The unsigned literal matters: the table uses B(31), and shifting a signed 1 that far would leave
// the range of int.
constexpr uint32_t B(int Bit) {
  return 1u << Bit;
}

// A copy of the parser's results. The table rows fill it by position, so the field order must not
// change without them. Task and Info stay at 0xFF when their option was not given, and Parameters
// holds the option words joined without spaces or operands.
struct Parsed {
  uint32_t Flags;
  uint32_t ErrorBits;
  uint16_t Task;
  uint16_t Info;
  uint16_t Data;
  std::string Directory;
  std::string Parameters;
};

// The state an invocation starts from: what the environment check, the log
// initialisation and the run sequence set before the parser runs.
void ResetRunState() {
  LogInitialize();
  mZelConfigParams.Flags = 0;
  mZelConfigParams.ErrorBits = 0;
  mZelConfigParams.Task = 0x00FF;
  mZelConfigParams.Info = 0x00FF;
  // This 0xFF survives only a call without parameters. In the expectations, any word at all, even
  // an invalid one, turns Data into 0 or the operand of -e.
  mZelConfigParams.Data = 0x00FF;
}

// The texts are converted into strings of their own, so a later reset or parse does not change a
// result already taken.
Parsed Collect() {
  return Parsed{mZelConfigParams.Flags,
                mZelConfigParams.ErrorBits,
                mZelConfigParams.Task,
                mZelConfigParams.Info,
                mZelConfigParams.Data,
                host::Utf16ToUtf8(mZelLog.LogDirectory),
                host::Utf16ToUtf8(mZelLog.LogParameters)};
}

// Parses "ZelConfig" followed by Words; a NULL entry stays NULL.
Parsed ParseWords(std::vector<std::u16string> Words, const std::vector<bool> &Null = {}) {
  ResetRunState();
  // The program name goes in before any pointer is taken, because inserting moves the strings and
  // would leave earlier pointers dangling.
  Words.insert(Words.begin(), u"ZelConfig");
  std::vector<CHAR16 *> Argv;
  for (size_t I = 0; I < Words.size(); I++) {
    // Null counts from the first word after the program name, hence I - 1. The test for I > 0 must
    // come first, as the unsigned index would wrap at zero. A Null list shorter than Words means
    // the rest are ordinary words.
    bool IsNull = I > 0 && I - 1 < Null.size() && Null[I - 1];
    Argv.push_back(IsNull ? nullptr : Words[I].data());
  }
  Argv.push_back(nullptr);
  // The closing null pointer is not included in the count passed to the parser.
  ZelParseParameters(Words.size(), Argv.data());
  return Collect();
}

Parsed ParseLine(const std::string &Line) {
  return ParseWords(zeltest::Words(Line));
}

// Uses EXPECT rather than ASSERT so that one failing line reports all the fields that differ, each
// with the label.
void ExpectParsed(const Parsed &Want, const Parsed &Got, const std::string &Label) {
  EXPECT_EQ(Want.Flags, Got.Flags) << Label;
  EXPECT_EQ(Want.ErrorBits, Got.ErrorBits) << Label;
  EXPECT_EQ(Want.Task, Got.Task) << Label;
  EXPECT_EQ(Want.Info, Got.Info) << Label;
  EXPECT_EQ(Want.Data, Got.Data) << Label;
  EXPECT_EQ(Want.Directory, Got.Directory) << Label;
  EXPECT_EQ(Want.Parameters, Got.Parameters) << Label;
}

// A number that goes wrong keeps what was read before the bad character: "-t 1G" sets bit 5 and
// leaves Task at 1, while "-t s" sets the same bit with Task 0. A range error keeps the value too,
// so "-t 80" gives bit 6 and 0x80.
struct Case {
  const char *Line;
  Parsed Want;
};

// Every message row that a command line can select, the operand forms, and
// the combinations the rules single out.
const Case kCases[] = {
    {"", {0, B(0), 0xFF, 0xFF, 0xFF, "", ""}},
    {"--s", {0, B(1), 0xFF, 0xFF, 0, "", ""}},
    {"-", {0, B(1), 0xFF, 0xFF, 0, "", ""}},
    {"-sv", {0, B(1), 0xFF, 0xFF, 0, "", ""}},
    {"-x -1 -@", {0, B(1), 0xFF, 0xFF, 0, "", ""}},
    {"/s -task", {0, B(1), 0xFF, 0xFF, 0, "", ""}},
    {"-a", {A, B(1), 0xFF, 0xFF, 0, "", "-a"}},
    {"-s -s", {S, B(2), 0xFF, 0xFF, 0, "", "-s-s"}},
    {"-s -S", {S, B(2), 0xFF, 0xFF, 0, "", "-s-S"}},
    {"-t -s", {T | S, B(3) | B(4), 0, 0xFF, 0, "", "-t-s"}},
    {"-t", {T, B(4), 0, 0xFF, 0, "", "-t"}},
    {"-t s", {T, B(5), 0, 0xFF, 0, "", "-t"}},
    {"-t 0x1", {T, B(5), 0, 0xFF, 0, "", "-t"}},
    {"-t 1G", {T, B(5), 1, 0xFF, 0, "", "-t"}},
    {"-t 7F", {T, B(6), 0x7F, 0xFF, 0, "", "-t"}},
    {"-t 80", {T, B(6), 0x80, 0xFF, 0, "", "-t"}},
    {"-t 7E", {T, 0, 0x7E, 0xFF, 0, "", "-t"}},
    {"-t 00000007E", {T, 0, 0x7E, 0xFF, 0, "", "-t"}},
    {"-T 1a -P 4", {T | P, 0, 0x1A, 4, 0, "", "-T-P"}},
    {"-n", {N, B(7), 0xFF, 0xFF, 0, "", "-n"}},
    {"-h -n", {H | N, B(7), 0xFF, 0xFF, 0, "", "-h-n"}},
    {"-t 17 -p", {T | P, B(8), 0x17, 0, 0, "", "-t-p"}},
    {"-t 17 -p 1x", {T | P, B(9), 0x17, 1, 0, "", "-t-p"}},
    {"-t 17 -p 7F", {T | P, B(10), 0x17, 0x7F, 0, "", "-t-p"}},
    {"-p 1", {P, B(11), 0xFF, 1, 0, "", "-p"}},
    {"-t 1 -p 0", {T | P, B(12), 1, 0, 0, "", "-t-p"}},
    {"-t 18 -p 0", {T | P, B(12), 0x18, 0, 0, "", "-t-p"}},
    {"-t 17", {T, B(13), 0x17, 0xFF, 0, "", "-t"}},
    {"-t 19", {T, B(13), 0x19, 0xFF, 0, "", "-t"}},
    {"-t 1A -e 5", {T | E, B(13), 0x1A, 0xFF, 5, "", "-t-e"}},
    {"-v", {V, B(15), 0xFF, 0xFF, 0, "", "-v"}},
    {"-z -s", {Z | S, B(16), 0xFF, 0xFF, 0, "", "-z-s"}},
    {"-t 1A -p 2 -e", {T | P | E, B(18), 0x1A, 2, 0, "", "-t-p-e"}},
    {"-t 1A -p 2 -e g", {T | P | E, B(19), 0x1A, 2, 0, "", "-t-p-e"}},
    {"-t 1A -p 3 -e 80", {T | P | E, B(20), 0x1A, 3, 0x80, "", "-t-p-e"}},
    {"-e 1", {E, B(21), 0xFF, 0xFF, 1, "", "-e"}},
    {"-t 1A -p 1 -e 5", {T | P | E, B(22), 0x1A, 1, 5, "", "-t-p-e"}},
    {"-t 1 -e 5", {T | E, B(22), 1, 0xFF, 5, "", "-t-e"}},
    {"-t 1A -p 2", {T | P, B(23), 0x1A, 2, 0, "", "-t-p"}},
    {"-t 1A -p 3", {T | P, B(23), 0x1A, 3, 0, "", "-t-p"}},
    {"-t 1A -p 4 -e 5", {T | P | E, 0, 0x1A, 4, 5, "", "-t-p-e"}},
    {"-t 1A -p 4", {T | P, 0, 0x1A, 4, 0, "", "-t-p"}},
    {"-e 03 -t 1A -p 2", {T | P | E, 0, 0x1A, 2, 3, "", "-e-t-p"}},
    {"-z dir", {Z, B(30), 0xFF, 0xFF, 0, "dir", "-z"}},
    {"-z a -Z b", {Z, B(2) | B(30), 0xFF, 0xFF, 0, "b", "-z-Z"}},
    {"-h -s", {H | S, B(31), 0xFF, 0xFF, 0, "", "-h-s"}},
    {"-h -t 1", {H | T, B(31), 1, 0xFF, 0, "", "-h-t"}},
    {"-h -a -s", {H | A | S, B(31), 0xFF, 0xFF, 0, "", "-h-a-s"}},
    {"-h -z fs0:\\logs", {H | Z, 0, 0xFF, 0xFF, 0, "fs0:\\logs", "-h-z"}},
    {"-x -t 1Z", {T, B(1) | B(5), 1, 0xFF, 0, "", "-t"}},
    {"-T 5 -v -n", {T | V | N, 0, 5, 0xFF, 0, "", "-T-v-n"}},
    {"-S -a -V -z fs0:/l/", {S | A | V | Z, 0, 0xFF, 0xFF, 0, "fs0:/l/", "-S-a-V-z"}},
    {"-t 19 -p 1 -n -A", {T | P | N | A, 0, 0x19, 1, 0, "", "-t-p-n-A"}},
};

// One line can raise several bits: "-x -t 1Z" reports both the unknown option and the bad number.
// A repeated option is reported but its later operand still counts, so "-z a -Z b" ends with
// directory b. Letters match in either case and are recorded as typed.
TEST(Parser, TableOfCommandLines) {
  for (const Case &C : kCases) {
    ExpectParsed(C.Want, ParseLine(C.Line), C.Line);
  }
}

TEST(Parser, PathOf255CharactersIsTakenAnd256IsRefused) {
  std::string Path255(255, 'd');
  ExpectParsed({S | Z, 0, 0xFF, 0xFF, 0, Path255, "-s-z"}, ParseLine("-s -z " + Path255), "255");

  // One character more and the path is refused, not shortened to 255.
  ParseLine("-s -z " + std::string(256, 'd'));
  EXPECT_EQ(B(17), mZelConfigParams.ErrorBits);
  // Each element is checked, since a comparison as text would stop at the first NUL and miss
  // remains of the path behind it.
  for (CHAR16 C : mZelLog.LogDirectory) {
    ASSERT_EQ(0, C);
  }
  // A good path before a long one does not survive it.
  ExpectParsed({S | Z, B(2) | B(17), 0xFF, 0xFF, 0, "", "-s-z-z"},
               ParseLine("-s -z good -z " + std::string(300, 'd')), "good then long");
}

TEST(Parser, TwoHundredRepeatedOptionsGiveOneMessageAndStayInTheirArea) {
  std::string Line;
  for (int I = 0; I < 200; I++) {
    Line += "-s ";
  }
  // All 200 words are accepted as -s, so the repeated option shows up as the single bit 2 and not
  // as one message per word.
  Parsed Got = ParseLine(Line);
  std::string Recorded;
  // 32 words of two characters are exactly the 64 characters of the area.
  for (int I = 0; I < 32; I++) {
    Recorded += "-s";
  }
  // 31 words with their NUL fit into the 64 characters; every later word
  // overwrites the last two, whose NUL no longer fits.
  ExpectParsed({S, B(2), 0xFF, 0xFF, 0, "", Recorded}, Got, "200 x -s");
  // The 31 words that fit use 62 characters, and the room stays at 2 however many words follow.
  EXPECT_EQ(2u, mZelLog.LogParametersRoom);
  // The characters behind the used area must still be zero. They catch an overrun, and they end
  // the recorded text, which has no NUL of its own once the area is full.
  for (size_t I = ZEL_LOG_PARAMETERS_USED; I < ZEL_LOG_PARAMETERS_CHARS; I++) {
    ASSERT_EQ(0, mZelLog.LogParameters[I]) << I;
  }

  Line.clear();
  for (int I = 0; I < 200; I++) {
    Line += "-t 1 ";
  }
  // Operands are not recorded, so 400 words on the line leave the same pattern as before: 32
  // option words.
  std::string TaskWords;
  for (int I = 0; I < 32; I++) {
    TaskWords += "-t";
  }
  ExpectParsed({T, B(2), 1, 0xFF, 0, "", TaskWords}, ParseLine(Line), "200 x -t 1");
}

TEST(Parser, MissingArgumentListIsNoParameter) {
  ResetRunState();
  // A count of 5 without a vector must not be followed into memory; it reads as a call with no
  // parameters.
  ZelParseParameters(5, nullptr);
  ExpectParsed({0, B(0), 0xFF, 0xFF, 0xFF, "", ""}, Collect(), "Argv NULL");
  ResetRunState();
  // A writable array is needed because the parser takes pointers to non-const characters, which a
  // literal cannot supply.
  CHAR16 Name[] = u"ZelConfig";
  CHAR16 *Argv[] = {Name, nullptr};
  // The reverse case: the vector is valid but the count is zero, and the result is the same bit 0
  // with Data untouched.
  ZelParseParameters(0, Argv);
  ExpectParsed({0, B(0), 0xFF, 0xFF, 0xFF, "", ""}, Collect(), "Argc 0");
}

TEST(Parser, NullWordsReadAsEmpty) {
  // The null word is reported like an unknown option, and parsing goes on to accept the -s behind
  // it.
  ExpectParsed({S, B(1), 0xFF, 0xFF, 0, "", "-s"}, ParseWords({u"", u"-s"}, {true}), "NULL word");
  ExpectParsed({S, B(1), 0xFF, 0xFF, 0, "", "-s"}, ParseWords({u"", u"-s"}), "empty word");
  ExpectParsed({T, B(4), 0, 0xFF, 0, "", "-t"}, ParseWords({u"-t", u""}, {false, true}), "-t NULL");
  // A null operand counts as present but empty for -z: no message is raised and the directory
  // stays empty. For -t above, the same operand raises bit 4, as a missing number does.
  ExpectParsed({S | Z, 0, 0xFF, 0xFF, 0, "", "-s-z"}, ParseWords({u"-s", u"-z", u""}, {false, false, true}),
               "-z NULL");
}

TEST(Parser, HugeWords) {
  // The option is compared as a whole word; a match on its first two characters would accept this
  // as -s.
  ExpectParsed({0, B(1), 0xFF, 0xFF, 0, "", ""}, ParseLine("-s" + std::string(9998, 's')), "long option");
  // Leading zeros do not count towards the length of a number, so 9998 of them still give 0x7E.
  ExpectParsed({T, 0, 0x7E, 0xFF, 0, "", "-t"}, ParseLine("-t " + std::string(9998, '0') + "7E"),
               "long number with leading zeros");
  // Ten thousand ones end as 0x111: three digits are enough to put the value out of range, and the
  // 16-bit field never wraps back to an allowed one.
  ExpectParsed({T | P, B(10), 0x17, 0x111, 0, "", "-t-p"}, ParseLine("-t 17 -p " + std::string(10000, '1')),
               "long number");
  ExpectParsed({S | Z, B(17), 0xFF, 0xFF, 0, "", "-s-z"}, ParseLine("-s -z " + std::string(10000, 'd')),
               "long path");
}

TEST(Parser, CharactersAboveU00FF) {
  // U+0173 and U+0131 have the low bytes of 's' and '1': they must not pass
  // for them.
  ExpectParsed({0, B(1), 0xFF, 0xFF, 0, "", ""}, ParseWords({u"-\u0173"}), "-U+0173");
  ExpectParsed({T, B(5), 0, 0xFF, 0, "", "-t"}, ParseWords({u"-t", u"\u0131"}), "-t U+0131");
  // The valid digit before the wide character is kept, as with "-t 1G", so Task is 1 here and 0 in
  // the case above.
  ExpectParsed({T, B(5), 1, 0xFF, 0, "", "-t"}, ParseWords({u"-t", u"1\uFF10"}), "-t 1 U+FF10");
  ExpectParsed({S, B(1), 0xFF, 0xFF, 0, "", "-s"}, ParseWords({u"-s", u"-s\u00E9"}), "-s e-acute");
  // A path may hold wide characters, which are kept whole in the UTF-16 directory and compared
  // here as UTF-8.
  ExpectParsed({S | Z, 0, 0xFF, 0xFF, 0, "fs0:\\\u4E2D", "-s-z"}, ParseWords({u"-s", u"-z", u"fs0:\\\u4E2D"}),
               "path U+4E2D");
}

} // namespace

// The fuzz targets' own checks: the in-place comparison of a log file with
// the console must judge every console as the full derivation does, and the
// fuzzers' console must keep exactly what the driver shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ConsoleLog.h"
#include "support/NarrowConsole.h"

namespace {

// Feeds the comparison logs that LogFromConsole derives from the same console text, then copies
// with a changed, an added or a missing byte, which it must refuse. Two more consoles follow, for
// which the log is put together by hand. The second test sends text through a single NarrowConsole
// in pieces and reads both encodings between the writes, so there the order of the calls is part
// of the check.
const char kLogName[] = "ZelConfig-s-20201210-153045.Log";
const std::string kNameLine = std::string("INFO: Log Filename -> ") + kLogName + "\r\n";
// Begins with its own line break, so a case can put it straight after unfinished text such as "b"
// or "ERROR: Log File Set".
const std::string kClosing = std::string("\r\nINFO: Log File -> ") + kLogName + "\r\n";

std::vector<uint8_t> Bytes(const std::string &Text) {
  return std::vector<uint8_t>(Text.begin(), Text.end());
}

TEST(FuzzChecks, LogMatchesConsoleJudgesAsTheFullDerivation) {
  const std::vector<std::string> Argv = {"ZelConfig", "-s"};
  const zelfuzz::LogShape Shape(Argv, kLogName);
  const struct {
    const char *Name;
    std::string Console;
  } Cases[] = {
      {"plain", kNameLine + "INFO: Analyze ZEL Data {\r\n      ERROR: Header Size 0x0000\r\n" + kClosing},
      {"text after the closing line", kNameLine + "a\r\n" + kClosing + "after\r\n"},
      {"no line naming the file first", "a\r\n" + kClosing},
      {"stop prompt with countdown",
       kNameLine + "a\r\nACTION: Press <S> to Stop and any other key to Continue.....\b9\b8\r\nb" + kClosing},
      {"key prompt", kNameLine + "a\r\nACTION: Press any key to Continue....\b5\r\n\r\nb" + kClosing},
      {"prompt head that is no whole prompt",
       kNameLine + "ACTION: Press <S> to Stop and any other key to Continue.....x" + kClosing},
      {"status line", kNameLine + "a\r\nWARNING: Log File not generated\r\nb" + kClosing},
      {"status line at the end of the stretch", kNameLine + "ERROR: Log File Create error\r\n" + kClosing},
      {"error line that is no status line", kNameLine + "ERROR: Log File Create\r\n" + kClosing},
      {"status line cut by the closing line",
       kNameLine + "ERROR: Log File Set" + kClosing + "Position error\r\n"},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const std::string Expected = zelfuzz::LogFromConsole(Case.Console, Shape.Echo, kLogName);
    // An empty result must end the test here: the lines below change a byte in the middle of the
    // text, and substr(1) throws on an empty string.
    ASSERT_FALSE(Expected.empty());
    EXPECT_TRUE(zelfuzz::LogMatchesConsole(Bytes(Expected), Case.Console, Shape));
    std::string Changed = Expected;
    // One bit of the middle byte changes and the length stays, so comparing sizes alone would not
    // notice it.
    Changed[Changed.size() / 2] ^= 1;
    EXPECT_FALSE(zelfuzz::LogMatchesConsole(Bytes(Changed), Case.Console, Shape));
    EXPECT_FALSE(zelfuzz::LogMatchesConsole(Bytes(Expected + "x"), Case.Console, Shape));
    EXPECT_FALSE(zelfuzz::LogMatchesConsole(Bytes(Expected.substr(1)), Case.Console, Shape));
  }
  // Without the closing line no log can match.
  const std::string Unclosed = kNameLine + "a\r\n";
  EXPECT_FALSE(zelfuzz::LogMatchesConsole(Bytes(Shape.Echo + "a\r\n"), Unclosed, Shape));
  // A console-only piece kept in the log is a difference.
  const std::string Prompted = kNameLine + "a\r\nWARNING: Log File not generated\r\n" + kClosing;
  // The name line is cut off because the log has the echo in its place, which leaves the kept
  // WARNING line as the difference.
  EXPECT_FALSE(
      zelfuzz::LogMatchesConsole(Bytes(Shape.Echo + Prompted.substr(kNameLine.size())), Prompted, Shape));
}

TEST(FuzzChecks, NarrowConsoleKeepsTheExactStream) {
  zelfuzz::NarrowConsole Console;
  Console.Write(u"ascii ");
  EXPECT_EQ("ascii ", Console.Text());
  Console.Write(u"caf\u00E9 \xD800 ");
  Console.Write(u"end\r\n");
  // The blank after \xD800 ends the escape, which would otherwise take in the e of "end" as one
  // more hex digit. The expected bytes of the lone surrogate come from Utf16ToUtf8 and are not
  // spelled out.
  EXPECT_EQ(host::Utf16ToUtf8(u"ascii caf\u00E9 \xD800 end\r\n"), Console.Text());
  EXPECT_EQ(u"ascii caf\u00E9 \xD800 end\r\n", *Console.Captured());
  Console.Clear();
  Console.Write(u"again");
  EXPECT_EQ("again", Console.Text());
  // Asking for the UCS-2 stream keeps what was written before and after.
  EXPECT_EQ(u"again", *Console.Captured());
  Console.Write(u"!");
  EXPECT_EQ(u"again!", *Console.Captured());
  EXPECT_EQ("again!", Console.Text());
}

} // namespace

// The output layer: console text with CR LF, its ASCII twin in the log
// buffer, and the layer's own console-only errors.
#include <gtest/gtest.h>

#include <string>
#include <cstring>
#include <vector>

#include "AnalysisCapture.h"
#include "ZelShellCommands.h"

namespace {

using zeltest::Capture;
using zeltest::Crlf;

// Runs the output routines inside Capture::Call and then compares the console and log bytes, down
// to every CR, with literals written out in the tests. The tests count on a new Call starting with
// an empty console and an empty log, which is why one Capture can serve a whole table of cases.
// Text for the console appears as UTF-8, while the log holds one byte per character, so the two
// differ for a character such as e-acute. The last two tests cover FillBytes, which works on plain
// memory and needs no Capture.
std::string Ascii(const UINT8 *Bytes, UINT16 Length) {
  return std::string(reinterpret_cast<const char *>(Bytes), Length);
}

// One conversion and its expected outcome. A case with Ok false has empty Bytes, because a refused
// text must leave a length of zero.
struct ConversionCase {
  const char *Name;
  std::u16string Source;
  bool Ok;
  std::string Bytes;
};

// LF CR and CR LF each count as one break, while two LFs stay two. U+0173 must be refused even
// though its low byte, 0x73, is a valid ASCII letter; cutting it to eight bits would pass
// unnoticed otherwise.
TEST(Output, UnicodeToAsciiFoldsLineBreaksAndRefusesWideCharacters) {
  const ConversionCase Cases[] = {
      {"empty", u"", true, ""},
      {"lf", u"\n", true, "\r\n"},
      {"two lf", u"\n\n", true, "\r\n\r\n"},
      {"cr lf is one break", u"a\r\nb", true, "a\r\nb"},
      {"lf cr is one break", u"a\n\rb", true, "a\r\nb"},
      {"cr alone", u"a\rb", true, "a\r\nb"},
      {"latin-1 kept as one byte", u"caf\u00E9", true, "caf\xE9"},
      {"high byte refused", u"ok\u0173", false, ""},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    UINT8 Area[256];
    // Length goes in as the room in Area and comes back as the bytes produced, so it has to be set
    // again for each case.
    UINT16 Length = sizeof(Area);
    EXPECT_EQ(Case.Ok, UnicodeToAscii(Case.Source.c_str(), Area, &Length) != FALSE);
    // For the refused text this compares with an empty string: the "ok" before the wide character
    // must not be reported as converted.
    EXPECT_EQ(Case.Bytes, Ascii(Area, Length));
  }
}

TEST(Output, LogStringTakesExactly256BytesAndReportsLongerTexts) {
  Capture C;
  std::u16string Exact(128, u'\n'); // 128 line breaks convert into 256 bytes
  // One more character makes 257 converted bytes, one past the limit.
  std::u16string Longer = Exact + u"x";
  C.Call([&] {
    LogString(Exact.c_str());
    LogString(Longer.c_str());
    LogString(u"wide \u0100");
    LogString(nullptr);
    LogHexNumber(1, 3, TRUE);
  });
  std::string Expected;
  for (int I = 0; I < 128; I++) {
    Expected += "\r\n";
  }
  // The log holds the first text and nothing else: the long text is dropped whole rather than cut
  // at 256 bytes, and the error messages stay out of the log.
  EXPECT_EQ(Expected, C.Log());
  EXPECT_EQ(Crlf("ERROR: String too long -> Increase buffer size\n"
                 "ERROR: Unicode character (Non-zero High-Byte) -> Conversion to ASCII not possible\n"
                 "ERROR: Given String Ptr NULL ==> BUG\n"
                 "ERROR: Number width (BYTE/WORD/DWORD) not valid\n"),
            C.Console());
}

TEST(Output, OutputStringShowsTextPlainAndLogsIt) {
  Capture C;
  C.Call([&] {
    // The percent sign must come out unchanged, which shows that the text is not taken as a format
    // string.
    OutputString(u"100% done\nnext\n");
    OutputString(u"");
    OutputString(u"\u0100 shown only\n");
  });
  // The wide text is shown before its error message, so a failed conversion for the log does not
  // hold back the console. U+0100 appears as its UTF-8 bytes C4 80.
  EXPECT_EQ(Crlf("100% done\nnext\n") + "\xC4\x80 shown only\r\n" +
                Crlf("ERROR: Unicode character (Non-zero High-Byte) -> Conversion to ASCII not possible\n"),
            C.Console());
  // The third text is missing as a whole, including the part after U+0100 that could have been
  // converted.
  EXPECT_EQ(Crlf("100% done\nnext\n"), C.Log());
}

TEST(Output, LogHexNumberWidthsPrefixAndUpperCaseDigits) {
  Capture C;
  C.Call([&] {
    LogHexNumber(0, DWORD, TRUE);
    LogString(u" ");
    // A WORD shows four digits, so 0x12345 loses its leading 1 and is logged as 2345.
    LogHexNumber(0x12345, WORD, FALSE);
    LogString(u" ");
    LogHexNumber(0xAB, BYTE, FALSE);
    LogString(u" ");
    LogHexNumber(5, BYTE, TRUE);
    LogString(u" ");
    LogHexNumber(0xFE00, DWORD, TRUE);
    // This call writes to the console as well as the log. The log therefore ends with the same
    // number twice, with no space between, and the console has it once.
    ZelShowNumber(0xFE00, DWORD, TRUE);
  });
  EXPECT_EQ("0x00000000 2345 AB 0x05 0x0000FE000x0000FE00", C.Log());
  EXPECT_EQ("0x0000FE00", C.Console());
}

// LogFlush empties the buffer when a chunk does not fit; without a log file
// the flushed bytes are dropped, which shows where the flush happened.
TEST(Output, LogAppendFlushesOnlyWhenAChunkDoesNotFit) {
  // 16380 is 65 chunks of 252 bytes and leaves 4 bytes free in a buffer of 16384.
  const std::vector<UINT8> Filler(16380, 'f');
  const UINT8 Four[4] = {'1', '2', '3', '4'};
  const UINT8 Five[5] = {'a', 'b', 'c', 'd', 'e'};
  Capture C;
  C.Call([&] {
    for (size_t Offset = 0; Offset < Filler.size(); Offset += 252) {
      UINT16 Chunk = static_cast<UINT16>(std::min<size_t>(252, Filler.size() - Offset));
      LogAppend(Filler.data() + Offset, Chunk);
    }
    LogAppend(Four, sizeof(Four));
    // A chunk that fills the buffer to its last byte must not cause a flush; the five bytes that
    // follow do.
    EXPECT_EQ(16384u, mZelLog.LogBufferUsed);
    LogAppend(Five, sizeof(Five));
  });
  EXPECT_EQ("abcde", C.Log());

  // Here 4 bytes are free and 5 arrive, so the flush has to come before the copy and the chunk
  // must not be split. The empty start matters: five bytes left from the first run would make
  // 16385 with the filler, flush early and leave 252 filler bytes in front of "abcde".
  C.Call([&] {
    for (size_t Offset = 0; Offset < Filler.size(); Offset += 252) {
      UINT16 Chunk = static_cast<UINT16>(std::min<size_t>(252, Filler.size() - Offset));
      LogAppend(Filler.data() + Offset, Chunk);
    }
    LogAppend(Five, sizeof(Five));
  });
  EXPECT_EQ("abcde", C.Log());
}

TEST(Output, LogRoutinesDoNothingWithoutABuffer) {
  host::Platform Plat;
  // The system table is set by hand, without a Capture, so that LogInitialize is the one step
  // taken before the output calls.
  mSystemTable = Plat.SystemTable();
  LogInitialize();
  OutputString(u"console only\n");
  // The number appears on neither side: LogHexNumber has no console output of its own, unlike
  // OutputString and HexDump around it.
  LogHexNumber(7, BYTE, TRUE);
  HexDump(reinterpret_cast<const UINT8 *>("ab"), 2);
  EXPECT_EQ(0u, mZelLog.LogBufferUsed);
  EXPECT_EQ(Crlf("console only\n"
                 "        ----------------------------------------------------------------------\n"
                 "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n"
                 "        ----------------------------------------------------------------------\n"
                 "        0000    61  62\n"
                 "        ----------------------------------------------------------------------\n"),
            Plat.ConsoleUtf8());
  // The global pointer came from the local Plat, so it is cleared before Plat is destroyed and a
  // later test cannot reach it.
  mSystemTable = nullptr;
}

TEST(Output, HexDumpLinesForLengthsZeroSixteenAndTwenty) {
  const std::string Rule = "        ----------------------------------------------------------------------\n";
  const std::string Title =
      "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n";
  UINT8 Data[20];
  for (UINT8 I = 0; I < sizeof(Data); I++) {
    // The values run from F0 to FF in the first 16 bytes and then wrap: 0xF0 + 16 is 0x110, stored
    // as 00. That gives the second row of the dump, at offset 0010, its 00 to 03.
    Data[I] = static_cast<UINT8>(0xF0 + I);
  }
  struct {
    // Length 0 expects no output at all, not even the rules and the title.
    UINTN Length;
    std::string Lines;
  } Cases[] = {
      {0, ""},
      {16, Rule + Title + Rule +
               "        0000    F0  F1  F2  F3  F4  F5  F6  F7  F8  F9  FA  FB  FC  FD  FE  FF\n" + Rule},
      {20, Rule + Title + Rule +
               "        0000    F0  F1  F2  F3  F4  F5  F6  F7  F8  F9  FA  FB  FC  FD  FE  FF\n"
               "        0010    00  01  02  03\n" +
               Rule},
  };
  Capture C;
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Length);
    C.Call([&] { HexDump(Data, Case.Length); });
    EXPECT_EQ(Crlf(Case.Lines), C.Console());
    EXPECT_EQ(C.Console(), C.Log());
  }
}

// The 8-bit twins must give the console and the log exactly the bytes that
// the wide routines give for the same text.
TEST(Output, AsciiPrintWidensEachByteAndWritesLfAsCrLf) {
  Capture C;
  UINTN Count = 0;
  C.Call([&] {
    // %a takes an 8-bit string and %s a wide one, and the unknown %q is printed as it stands. Hex
    // digits are upper case for %x too, and %2x pads 5 with a space where %04X pads with zeros.
    Count = AsciiPrint("%x %04X %08x|%2x|%d %d %u %lx\n%a %s %c %% %q\n", 0xABu, 0x1Fu, 0xFE00u, 5u, -12, 0,
                       4000000000u, 0x123456789ULL, "ascii", u"wide", 'C');
    AsciiPrint("caf\xE9\n");
  });
  EXPECT_EQ("AB 001F 0000FE00| 5|-12 0 4000000000 123456789\r\n"
            "ascii wide C % %q\r\n"
            "caf\xC3\xA9\r\n",
            C.Console());
  // The first line gives 46 characters and the second 17, each with CR and LF added: 48 + 19 = 67.
  EXPECT_EQ(67u, Count); // characters of the first call, each CR counted
  EXPECT_EQ("", C.Log());
}

TEST(Output, AsciiPrintCarriesLongTextsAcrossConsoleChunks) {
  // 127 characters and an LF: its CR fills the first chunk, the LF opens the next.
  std::string Text = std::string(127, 'a') + "\n" + std::string(300, 'b') + "\n";
  Capture C;
  C.Call([&] { AsciiPrint("%a", Text.c_str()); });
  // With both CRs the text has 431 characters, so the chunk edges at 256 and 384 fall inside the
  // run of b.
  EXPECT_EQ(Crlf(Text), C.Console());
}

// AsciiPrintText fills console chunks itself: what it shows and counts must
// be what AsciiPrint("%a") shows and counts, at every chunk edge.
TEST(Output, AsciiPrintTextShowsWhatAsciiPrintShows) {
  // The lengths sit around the 128-character chunk: 126 letters and a CR LF fill it exactly, 127
  // split the pair across the edge, and 128 leave nothing for a second chunk.
  const std::string Cases[] = {
      "",
      "\n",
      "\n\n\r",
      "caf\xE9 \x80\xFF\n",
      std::string(126, 'a') + "\n" + std::string(3, 'b'),
      std::string(127, 'a') + "\n" + std::string(300, 'b') + "\n",
      std::string(128, 'a'),
      std::string(129, 'a') + "\n",
      std::string(300, '\n'),
  };
  Capture C;
  for (const auto &Text : Cases) {
    SCOPED_TRACE(Text.size());
    UINTN WantCount = 0;
    C.Call([&] { WantCount = AsciiPrint("%a", Text.c_str()); });
    // The text is copied here because the next Call replaces what the console holds.
    const std::string Want = C.Console();
    UINTN GotCount = 0;
    C.Call([&] { GotCount = AsciiPrintText(Text.c_str()); });
    EXPECT_EQ(Want, C.Console());
    EXPECT_EQ(WantCount, GotCount);
    EXPECT_EQ("", C.Log());
  }
  // Starting from 1 proves that the zero comes from the call.
  UINTN Count = 1;
  C.Call([&] { Count = AsciiPrintText(nullptr); });
  EXPECT_EQ(0u, Count);
  EXPECT_EQ("", C.Console());
}

// Console and log treat breaks differently: the console puts a CR before each LF and passes other
// CRs through, while the log folds a pair into one break. So "a\r\nb" is shown with two CRs but
// logged with one.
TEST(Output, OutputAsciiAndLogAsciiFoldLineBreaksAsTheWideTwins) {
  const struct {
    const char *Text;
    std::string Console;
    std::string Log;
  } Cases[] = {
      {"", "", ""},
      {"\n", "\r\n", "\r\n"},
      {"\n\n", "\r\n\r\n", "\r\n\r\n"},
      {"a\r\nb", "a\r\r\nb", "a\r\nb"},
      {"a\n\rb", "a\r\n\rb", "a\r\nb"},
      {"a\rb", "a\rb", "a\r\nb"},
      {"100% done %x\n", "100% done %x\r\n", "100% done %x\r\n"},
      {"caf\xE9", "caf\xC3\xA9", "caf\xE9"},
  };
  Capture C;
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Text);
    C.Call([&] { OutputAscii(Case.Text); });
    EXPECT_EQ(Case.Console, C.Console());
    EXPECT_EQ(Case.Log, C.Log());
    C.Call([&] { LogAscii(Case.Text); });
    // LogAscii must leave the same log as OutputAscii did, without showing anything.
    EXPECT_EQ("", C.Console());
    EXPECT_EQ(Case.Log, C.Log());
  }
}

TEST(Output, LogAsciiTakesExactly256BytesAndReportsLongerTexts) {
  std::string Exact(128, '\n'); // 128 line breaks convert into 256 bytes
  std::string Longer = Exact + "x";
  std::string Plain(256, 'p');
  Capture C;
  C.Call([&] {
    LogAscii(Exact.c_str());
    LogAscii(Longer.c_str());
    LogAscii(Plain.c_str());
    // The 257 characters are shown in full; only the log copy is refused, with a message after the
    // text.
    OutputAscii((Plain + "q").c_str());
    LogAscii(nullptr);
    // The two null calls together give a single message and add no text.
    OutputAscii(nullptr);
  });
  EXPECT_EQ(Crlf(Exact) + Plain, C.Log());
  EXPECT_EQ(Crlf("ERROR: String too long -> Increase buffer size\n") + Plain + "q" +
                Crlf("ERROR: String too long -> Increase buffer size\n"
                     "ERROR: Given String Ptr NULL ==> BUG\n"),
            C.Console());
}

TEST(Output, ZelShowFieldAsciiShowsAndLogsLabelAndPrefixedValue) {
  Capture C;
  C.Call([&] {
    ZelShowFieldAscii("      Offset      0x08 Version = ", 0x2, BYTE);
    OutputAscii("\n");
    ZelShowFieldAscii("W=", 0x2345, WORD);
    ZelShowFieldAscii(" D=", 0xFE00, DWORD);
    // The label is already written when the width is refused, so both outputs keep " bad=" and the
    // console alone gets the message in place of a number.
    ZelShowFieldAscii(" bad=", 1, 3);
  });
  EXPECT_EQ(Crlf("      Offset      0x08 Version = 0x02\n"
                 "W=0x2345 D=0x0000FE00 bad=ERROR: Number width (BYTE/WORD/DWORD) not valid\n"),
            C.Console());
  EXPECT_EQ(Crlf("      Offset      0x08 Version = 0x02\nW=0x2345 D=0x0000FE00 bad="), C.Log());
}

TEST(Output, FillBytesSetsEveryByteAndIgnoresNull) {
  UINT8 Bytes[5] = {1, 2, 3, 4, 5};
  FillBytes(Bytes, 4, 0xEE);
  FillBytes(nullptr, 4, 0);
  FillBytes(Bytes, 0, 0);
  // The fifth byte keeps its 5, which shows that the count is respected, and neither the null
  // pointer nor the zero count undoes the fill.
  EXPECT_EQ((std::vector<UINT8>{0xEE, 0xEE, 0xEE, 0xEE, 5}), std::vector<UINT8>(Bytes, Bytes + 5));
}

// The fill goes a word at a time between unaligned ends: every start offset
// within a word and lengths around word multiples must set exactly the bytes
// asked for.
TEST(Output, FillBytesCoversUnalignedEndsExactly) {
  // The alignment makes Start the true offset within an 8-byte word. The furthest fill ends at 7 +
  // 31 = 38, which leaves ten bytes to catch a write past the end.
  alignas(8) UINT8 Bytes[48];
  for (size_t Start = 0; Start < 8; Start++) {
    for (size_t Count : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u}) {
      // The background is restored for each pair, or bytes set by an earlier fill could hide ones
      // that this fill missed.
      std::memset(Bytes, 0x11, sizeof(Bytes));
      FillBytes(Bytes + Start, Count, 0xA5);
      for (size_t I = 0; I < sizeof(Bytes); I++) {
        const UINT8 Want = I >= Start && I < Start + Count ? 0xA5 : 0x11;
        ASSERT_EQ(Want, Bytes[I]) << "start " << Start << ", count " << Count << ", byte " << I;
      }
    }
  }
}

} // namespace

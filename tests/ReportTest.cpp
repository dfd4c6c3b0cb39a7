// The reports of a read-and-analyze run: what an observer is told was shown
// is exactly the text that the console and the log received, for sound and
// for hostile blocks and for an absent variable, so a renderer that follows
// the reports sees every line whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "AnalysisCapture.h"

namespace {

struct ShownText {
  std::string Text;

  static VOID Observe(VOID *Context, CONST ZEL_REPORT *Report) {
    std::string &Text = static_cast<ShownText *>(Context)->Text;
    if (Report->Kind == ZelKindText) {
      Text += Report->Text;
    } else if (Report->Kind == ZelKindNumber) {
      char Digits[16];
      std::snprintf(Digits, sizeof(Digits), Report->Tag ? "0x%0*X" : "%0*X", 2 << Report->Width,
                    Report->Value);
      Text += Digits;
    }
  }
};

TEST(Report, ShownReportsAreTheWholeText) {
  const char *const Blocks[] = {
      // A performed KRM Handler answer and a performed Feature Support Discovery answer.
      "50 58 4F 24 25 00 20 00 02 7E 99 00 00 00 07 F8 05 B0 00 00 00 00 02 01 04 00 00 00 00 00 00 00"
      " 06 05 00 01 C0",
      "50 58 4F 24 44 00 20 00 02 CB 81 00 00 00 07 F8 05 B0 00 00 00 00 02 01 04 00 00 00 00 00 00 00"
      " 02 24 00 00 E8 7E F8 83 06 00 00 00 00 00 00 00 00 00 00 00 00 3F 00 06 06 60 81 00 00 00 00 3F 00"
      " 00 00 00",
      // A chain with an identifier beyond 7, a variable shorter than the header, a block of 0xFF.
      "24 4F 58 50 25 00 20 00 02 F5 02 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 08 05 00 00 00",
      "24 4F 58 50 20 00 20 00 02 A1 03 FF",
      "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF"
      " FF FF FF FF FF FF FF FF",
      "", // no variable at all
  };
  for (const char *Hex : Blocks) {
    SCOPED_TRACE(Hex);
    std::vector<uint8_t> Block = zeltest::Hex(Hex);
    bool Absent = Block.empty();
    ShownText Shown;
    ASSERT_TRUE(ZelAddReportObserver(&ShownText::Observe, &Shown));
    zeltest::Capture C;
    if (!Absent) {
      C.Plat().PutVariable(mZelVariableName, gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, Block);
    }
    std::vector<uint8_t> Buffer(ZEL_MAX_DATA_SIZE_PER_STORAGE);
    C.Call([&] { return ZelReadNvStorageAndAnalyze(TRUE, TRUE, Buffer.data(), Buffer.size()); });
    ZelRemoveReportObserver(&ShownText::Observe, &Shown);
    EXPECT_EQ(zeltest::Crlf(Shown.Text), C.Log());
    EXPECT_EQ(C.Console(), C.Log());
  }
}

} // namespace

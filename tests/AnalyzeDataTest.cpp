// Analysis of a block read back: header verdicts, record chain, record
// lookup, and bounded reads of a block that claims more than was read.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "AnalysisCapture.h"

namespace {

using zeltest::Crlf;
using zeltest::Hex;

// Each byte carries its blank in front, so the result can be appended straight to a hex string
// that ends in a digit: Zeros(2) is " 00 00" and Zeros(0) is empty.
std::string Zeros(size_t Count) {
  std::string Out;
  for (size_t I = 0; I < Count; I++) {
    Out += " 00";
  }
  return Out;
}

// Digits is a minimum width, filled with leading zeros: 0x20 with 8 digits gives 0x00000020, the
// form of the size lines, and with 4 digits 0x0020, the form of the length lines.
std::string HexText(unsigned Value, int Digits) {
  char Text[16];
  snprintf(Text, sizeof(Text), "0x%0*X", Digits, Value);
  return Text;
}

// Stores the low byte first, as the block's 16-bit fields are laid out: 0x5850 becomes the bytes
// 50 58. Nothing is checked, so Offset + 1 must lie inside the vector, and a sealed block needs
// Seal again if its checksum is to hold.
void PutWord(std::vector<uint8_t> &B, size_t Offset, uint16_t Value) {
  B[Offset] = static_cast<uint8_t>(Value);
  B[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

// Sets the checksum byte so that the Total Length bytes sum to 0.
void Seal(std::vector<uint8_t> &B) {
  // Total Length is taken from the block itself, so it has to be in place before sealing.
  size_t Total = B[4] | B[5] << 8;
  // The old checksum must not count in the new sum. For the task 0x03 request the other bytes add
  // up to 0x25F, which leaves 0x5F in a byte, and 0 - 0x5F gives 0xA1.
  B[9] = 0;
  uint8_t Sum = 0;
  // The second condition keeps the loop inside the vector when Total Length claims more bytes than
  // the block has.
  for (size_t I = 0; I < Total && I < B.size(); I++) {
    Sum = static_cast<uint8_t>(Sum + B[I]);
  }
  B[9] = static_cast<uint8_t>(0 - Sum);
}

// The request for task 0x03 as forming leaves it.
std::vector<uint8_t> Request03() {
  // Twelve bytes are given and 20 zeros follow, which makes the 32-byte header. The checksum 0xA1
  // is already right here: all 32 bytes add up to 0x300, which is 0 in a byte.
  return Hex("24 4F 58 50 20 00 20 00 02 A1 03 FF" + Zeros(20));
}

// A sealed request block of Task with the records behind the header.
std::vector<uint8_t> RequestWith(uint8_t Task, const std::string &Records) {
  std::vector<uint8_t> B = Request03();
  B[10] = Task;
  std::vector<uint8_t> R = Hex(Records);
  B.insert(B.end(), R.begin(), R.end());
  // The length is written once the records are in and before Seal, which sums as many bytes as
  // this field says. Ten bytes of records give 0x2A; an empty record string leaves 0x20, a bare
  // header.
  PutWord(B, 4, static_cast<uint16_t>(B.size()));
  Seal(B);
  return B;
}

// The block in a heap allocation of exactly DataSize bytes, so that the
// sanitizer build catches any read beyond what the variable returned.
struct ExactBlock {
  // Copies the first DataSize bytes, so a size below the vector's models a variable that returned
  // only part of a block; a size above it is filled up with zeros. At least one byte is allocated,
  // so Data() has an address even for size 0.
  explicit ExactBlock(const std::vector<uint8_t> &Bytes, size_t DataSize)
      : Size(DataSize), Bytes(new uint8_t[DataSize > 0 ? DataSize : 1]) {
    for (size_t I = 0; I < DataSize; I++) {
      // The parameter hides the member of the same name, hence the explicit this.
      this->Bytes[I] = I < Bytes.size() ? Bytes[I] : 0;
    }
  }
  explicit ExactBlock(const std::vector<uint8_t> &Bytes) : ExactBlock(Bytes, Bytes.size()) {}
  const uint8_t *Data() const { return Bytes.get(); }
  size_t Size;
  std::unique_ptr<uint8_t[]> Bytes;
};

// Takes the size apart from the pointer, so that a test can hand over a large buffer and declare
// only its first bytes as read. Call starts with an empty console and log, so one Capture can
// serve several analyses in a row.
bool Analyze(zeltest::Capture &C, const uint8_t *Data, size_t DataSize) {
  return C.Call([&] { return ZelAnalyzeData(Data, DataSize) != FALSE; });
}

// Console shows Text with CR LF; the log holds the very same bytes.
void ExpectTranscript(const zeltest::Capture &C, const std::string &Text) {
  EXPECT_EQ(Crlf(Text), C.Console());
  EXPECT_EQ(Crlf(Text), C.Log());
}

// What a record's decoder prints and returns for this record on its own,
// with the same bounds as the analysis; the analysis transcript carries it
// between the lines of ZelAnalyzeTaskAdditionalInfo.
struct DecoderRun {
  // The analysis closes the record's section with Success or ERROR according to this value, and
  // the tests expect it as the result of the whole analysis too.
  bool Ok;
  std::string Text; // LF line ends, as the expected transcripts are written
};

// Running the decoder separately keeps these tests about the analysis around it: its wording is
// taken as it comes and only has to reappear in the right place. C.Advanced must already have the
// value of the later analysis, so that both runs print under the same setting. The text is copied
// out because the next Call on C replaces it.
DecoderRun RunDecoder(zeltest::Capture &C, uint8_t Identifier, const uint8_t *Data, size_t DataSize,
                      size_t RecordOffset) {
  bool Ok = C.Call([&] {
    // The decoders take no size of their own, so the bounds have to be set before one is called.
    ZelSetAnalysisBounds(Data, DataSize);
    const uint8_t *Record = Data + RecordOffset;
    switch (Identifier) {
    case ZEL_ID_FEATURE_DISCOVERY:
      return ZelAnalyzeFeatureDiscoveryInfo(Data, Record) != FALSE;
    case ZEL_ID_GNQ_XRGNQ_HANDLER:
      return ZelAnalyzeGnqXrgnqHandlerInfo(Data, Record) != FALSE;
    case ZEL_ID_KRM_HANDLER:
      return ZelAnalyzeKrmHandlerInfo(Data, Record) != FALSE;
    // An identifier without a case of its own ends up here too, so a new record type needs its
    // case before it is passed in.
    default:
      return ZelAnalyzeQrnHandlerInfo(Data, Record) != FALSE;
    }
  });
  EXPECT_EQ(C.Console(), C.Log()) << "decoder log differs from its console";
  std::string Text;
  // Drops the CR of each line break, because ExpectTranscript puts it back through Crlf; left in,
  // it would be doubled.
  for (char Ch : C.Console()) {
    if (Ch != '\r') {
      Text += Ch;
    }
  }
  return {Ok, Text};
}

// Wraps the decoder's text in the opening and closing lines of ZelAnalyzeTaskAdditionalInfo. Id is
// the identifier as printed, such as 0x06, and has to match the one RunDecoder was given.
std::string DecodeSection(const DecoderRun &D, const char *Id) {
  return std::string("INFO: Validate/Analyze Task Additional Information { ID ") + Id + "\n" + D.Text +
         "INFO: Validate/Analyze Task Additional Information } " + (D.Ok ? "Success\n" : "ERROR\n");
}

// The lines of the header report, one member per line that varies; the
// defaults are those of a request for task 0x03 whose header is valid.
struct HeaderText {
  // Follows the Header Length field and not the bytes read: a field of 0 gives 0x00000000, and a
  // 12-byte variable whose field says 0x20 still gives 0x00000020.
  std::string Size = "0x00000020";
  std::string Dump; // the -a dump of the header
  std::string Signature = "0x50584F24, Valid";
  std::string Total = "0x0020 bytes, Valid";
  std::string Header = "0x0020 bytes, Valid";
  std::string Version = "0x02, Valid";
  std::string Checksum = "0xA1, Valid";
  // The part behind the first number is printed for a valid header only; after a failure the line
  // holds just the byte, such as 0x03.
  std::string Task = "0x03, Task# 0x03, Valid, Task Not yet performed";
  std::string Status = "0xFF";
  std::string Reserved = "0x0000";
  std::string Supported = "0x0000";
  std::string Enabled = "0x0000";
  // Whole lines with their own line ends, unlike the single values above. It stays empty for a
  // request, since the feature lines belong to a performed block.
  std::string Features;
  std::string State = "0x00000000";
  std::string Major = "0x00";
  std::string Minor = "0x00";
  std::string Tpm = "0x0000";
  std::string TpmVersion;
  // Has no 0x, because Text writes the prefix. The byte at the highest offset comes first.
  std::string Reserved1 = "000000000000";
  bool Valid = true;
};

// Dump, Features and TpmVersion are inserted as complete lines, so an empty one leaves no blank
// line behind, and one that is set must end with a line break. The uneven blanks, as in "Feature
// Enabled", are part of the expected output.
std::string Text(const HeaderText &H) {
  return "INFO: Validate ZEL Header {\n"
         "      ZEL Header, Size " +
         H.Size + " bytes\n" + H.Dump + "      Offset 0x00-0x03, Signature: " + H.Signature + "\n" +
         "      Offset 0x04-0x05, Total Length: " + H.Total + "\n" +
         "      Offset 0x06-0x07, Header Length: " + H.Header + "\n" +
         "      Offset      0x08, Version: " + H.Version + "\n" +
         "      Offset      0x09, Checksum: " + H.Checksum + "\n" +
         "      Offset      0x0A, Task: " + H.Task + "\n" + "      Offset      0x0B, Status: " + H.Status +
         "\n" + "      Offset 0x0C-0x0D, Reserved: " + H.Reserved + "\n" +
         "      Offset 0x0E-0x0F, Feature Supported: " + H.Supported + "\n" +
         "      Offset 0x10-0x11, Feature   Enabled: " + H.Enabled + "\n" + H.Features +
         "      Offset 0x12-0x15, State: " + H.State + "\n" +
         "      Offset      0x16, Implementation Major Version: " + H.Major + "\n" +
         "      Offset      0x17, Implementation Minor Version: " + H.Minor + "\n" +
         "      Offset 0x18-0x19, TPM Usage: " + H.Tpm + "\n" + H.TpmVersion +
         "      Offset 0x1A-0x1F, Reserved: 0x" + H.Reserved1 + "\n" + "INFO: Validate ZEL Header } " +
         (H.Valid ? "Success\n" : "ERROR\n");
}

// Body is whatever stands between the size line and the closing line: the header report, then the
// record chain, the lookup and the decoder's section as far as the analysis gets. Dump is filled
// only when Advanced is set.
std::string AnalysisText(const std::string &DataSize, const std::string &Body, bool Ok,
                         const std::string &Dump = "") {
  return "INFO: Analyze ZEL Data {\n"
         "      ZEL Data, Size " +
         DataSize + " bytes\n" + Dump + Body + "INFO: Analyze ZEL Data } " + (Ok ? "Success\n" : "ERROR\n");
}

// The feature lines of a performed block whose Supported and Enabled words are both 0; they are
// printed even then.
const char *const kNoFeatures = "                        VBH: Not Supported, Not Enabled\n"
                                "                       dTPM: Not Supported, Not Enabled\n"
                                "                       fTPM: Not Supported, Not Enabled\n"
                                "                        QRN: Not Supported, Not Enabled\n"
                                "                        BQA: Not Supported, Not Enabled\n"
                                "                        KRM: Not Supported, Not Enabled\n"
                                "                      XRGNQ: Not Supported, Not Enabled\n"
                                "                        GNQ: Not Supported, Not Enabled\n";

const char *const kRule = "        ----------------------------------------------------------------------\n";
// A dump is a rule, this title, another rule, the rows and a closing rule. Each row holds up to 16
// bytes behind its offset, under these columns.
const char *const kTitle = "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n";

// The transcript is spelled out here without the Text and AnalysisText helpers, so it also pins
// down the format that the helpers reproduce for the other tests. A request shows its status as a
// bare 0xFF and has no feature lines.
TEST(AnalyzeData, RequestReadBackBeforeTheReset) {
  std::vector<uint8_t> B = Request03();
  ExactBlock E(B);
  zeltest::Capture C;
  EXPECT_TRUE(Analyze(C, E.Data(), E.Size));
  ExpectTranscript(C, "INFO: Analyze ZEL Data {\n"
                      "      ZEL Data, Size 0x00000020 bytes\n"
                      "INFO: Validate ZEL Header {\n"
                      "      ZEL Header, Size 0x00000020 bytes\n"
                      "      Offset 0x00-0x03, Signature: 0x50584F24, Valid\n"
                      "      Offset 0x04-0x05, Total Length: 0x0020 bytes, Valid\n"
                      "      Offset 0x06-0x07, Header Length: 0x0020 bytes, Valid\n"
                      "      Offset      0x08, Version: 0x02, Valid\n"
                      "      Offset      0x09, Checksum: 0xA1, Valid\n"
                      "      Offset      0x0A, Task: 0x03, Task# 0x03, Valid, Task Not yet performed\n"
                      "      Offset      0x0B, Status: 0xFF\n"
                      "      Offset 0x0C-0x0D, Reserved: 0x0000\n"
                      "      Offset 0x0E-0x0F, Feature Supported: 0x0000\n"
                      "      Offset 0x10-0x11, Feature   Enabled: 0x0000\n"
                      "      Offset 0x12-0x15, State: 0x00000000\n"
                      "      Offset      0x16, Implementation Major Version: 0x00\n"
                      "      Offset      0x17, Implementation Minor Version: 0x00\n"
                      "      Offset 0x18-0x19, TPM Usage: 0x0000\n"
                      "      Offset 0x1A-0x1F, Reserved: 0x000000000000\n"
                      "INFO: Validate ZEL Header } Success\n"
                      "INFO: Analyze ZEL Data } Success\n");
  // The analysis only reads.
  EXPECT_EQ(B, std::vector<uint8_t>(E.Data(), E.Data() + E.Size));
}

TEST(AnalyzeData, PerformedFlagWithTheRequestSignatureFails) {
  std::vector<uint8_t> B = Request03();
  // Bit 0x80 marks the task as performed, which calls for the signature 0x244F5850, but the block
  // still has the request's. No new checksum is needed, as it is not verified once the signature
  // has failed.
  B[10] = 0x83;
  ExactBlock E(B);
  zeltest::Capture C;
  EXPECT_FALSE(Analyze(C, E.Data(), E.Size));
  HeaderText H;
  H.Signature = "0x50584F24, Not Valid -> ERROR";
  H.Checksum = "0xA1, Not Verified????";
  H.Task = "0x83";
  H.Valid = false;
  ExpectTranscript(C, AnalysisText("0x00000020", Text(H), false));
}

TEST(AnalyzeData, RequestWithThePerformedSignatureFails) {
  std::vector<uint8_t> B = Request03();
  // These two words store 50 58 4F 24, the signature of a performed block. They are the request's
  // four bytes in another order, so the sum is unchanged and Seal arrives at 0xA1 again.
  PutWord(B, 0, 0x5850);
  PutWord(B, 2, 0x244F);
  Seal(B);
  ExactBlock E(B);
  zeltest::Capture C;
  EXPECT_FALSE(Analyze(C, E.Data(), E.Size));
  HeaderText H;
  H.Signature = "0x244F5850, Not Valid -> ERROR";
  H.Checksum = "0xA1, Not Verified????";
  H.Task = "0x03";
  H.Valid = false;
  ExpectTranscript(C, AnalysisText("0x00000020", Text(H), false));
}

// A performed block: status text, feature lines and the TPM version line.
TEST(AnalyzeData, PerformedBlockShowsStatusFeaturesAndTpm) {
  struct Case {
    uint8_t Status;
    const char *StatusText;
    // Bits 0, 1 and 2 stand for VBH, dTPM and fTPM, and bits 11 to 15 for the five lines below
    // them. Supported and Enabled are reported independently, so a feature can show as enabled
    // without being supported.
    uint16_t Supported, Enabled, Tpm;
    std::string Features;
    std::string TpmVersion;
  };
  // The TPM version line appears where exactly one of dTPM and fTPM is enabled. The first case
  // enables fTPM (0x0004) and the third dTPM (0x5802 contains 0x0002); the second enables neither
  // and the last both (0x0006), so their Tpm value gives no line. Of the two that print it, Tpm
  // 0x0004 reads as TPM2.0 and 0x0000 as TPM1.2.
  const Case Cases[] = {
      {0x00, "Success", 0x0002, 0x0004, 0x0004,
       "                        VBH: Not Supported, Not Enabled\n"
       "                       dTPM: Supported, Not Enabled\n"
       "                       fTPM: Not Supported, Enabled\n"
       "                        QRN: Not Supported, Not Enabled\n"
       "                        BQA: Not Supported, Not Enabled\n"
       "                        KRM: Not Supported, Not Enabled\n"
       "                      XRGNQ: Not Supported, Not Enabled\n"
       "                        GNQ: Not Supported, Not Enabled\n",
       "                                   TPM Version? TPM2.0\n"},
      {0xFF, "Unknown Error", 0x0002, 0x0001, 0x0004,
       "                        VBH: Not Supported, Enabled\n"
       "                       dTPM: Supported, Not Enabled\n"
       "                       fTPM: Not Supported, Not Enabled\n"
       "                        QRN: Not Supported, Not Enabled\n"
       "                        BQA: Not Supported, Not Enabled\n"
       "                        KRM: Not Supported, Not Enabled\n"
       "                      XRGNQ: Not Supported, Not Enabled\n"
       "                        GNQ: Not Supported, Not Enabled\n",
       ""},
      {0x07, "Unknown (Check ZEL Specification)", 0xF807, 0x5802, 0x0000,
       "                        VBH: Supported, Not Enabled\n"
       "                       dTPM: Supported, Enabled\n"
       "                       fTPM: Supported, Not Enabled\n"
       "                        QRN: Supported, Enabled\n"
       "                        BQA: Supported, Enabled\n"
       "                        KRM: Supported, Not Enabled\n"
       "                      XRGNQ: Supported, Enabled\n"
       "                        GNQ: Supported, Not Enabled\n",
       "                                   TPM Version? TPM1.2\n"},
      {0x3F, "Additional Information valid bit not set in Attribute", 0x0000, 0x0006, 0x0004,
       "                        VBH: Not Supported, Not Enabled\n"
       "                       dTPM: Not Supported, Enabled\n"
       "                       fTPM: Not Supported, Enabled\n"
       "                        QRN: Not Supported, Not Enabled\n"
       "                        BQA: Not Supported, Not Enabled\n"
       "                        KRM: Not Supported, Not Enabled\n"
       "                      XRGNQ: Not Supported, Not Enabled\n"
       "                        GNQ: Not Supported, Not Enabled\n",
       ""},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.StatusText);
    // The fields get distinct bytes so that a wrong offset or byte order shows up: 34 12 must
    // print as 0x1234, and EF CD AB 89 as 0x89ABCDEF. The checksum byte stays 0 until Seal.
    std::vector<uint8_t> B =
        Hex("50 58 4F 24 20 00 20 00 02 00 83 00 34 12 00 00 00 00 EF CD AB 89 02 05 00 00 "
            "01 02 03 04 05 06");
    B[11] = K.Status;
    PutWord(B, 0x0E, K.Supported);
    PutWord(B, 0x10, K.Enabled);
    PutWord(B, 0x18, K.Tpm);
    // Has to come after the last change to the block, since the status, feature and TPM bytes all
    // count in the sum.
    Seal(B);
    ExactBlock E(B);
    zeltest::Capture C;
    EXPECT_TRUE(Analyze(C, E.Data(), E.Size));
    HeaderText H;
    H.Signature = "0x244F5850, Valid";
    // The checksum differs from case to case, so it is read from the sealed block. The verdict
    // behind it still comes from the analysis.
    H.Checksum = HexText(B[9], 2) + ", Valid";
    H.Task = "0x83, Task# 0x03, Valid, Task performed";
    H.Status = HexText(K.Status, 2) + ", " + K.StatusText;
    H.Reserved = "0x1234";
    H.Supported = HexText(K.Supported, 4);
    H.Enabled = HexText(K.Enabled, 4);
    H.Features = K.Features;
    H.State = "0x89ABCDEF";
    H.Major = "0x02";
    H.Minor = "0x05";
    H.Tpm = HexText(K.Tpm, 4);
    H.TpmVersion = K.TpmVersion;
    // The bytes 01 to 06 appear in reverse, as the field prints from its last byte down to its
    // first.
    H.Reserved1 = "060504030201";
    ExpectTranscript(C, AnalysisText("0x00000020", Text(H), true));
  }
}

// One failing (or, for contrast, passing) header check at a time. Checks go
// on after a failure; the checksum is then not verified.
TEST(AnalyzeData, HeaderChecks) {
  struct Case {
    const char *Name;
    // A plain function pointer, so these lambdas cannot capture anything; each one works only on
    // the block it is given.
    void (*Mutate)(std::vector<uint8_t> &);
    HeaderText Expected;
    // The size passed to the analysis, which differs from the default only where Mutate appends a
    // byte.
    std::string DataSize = "0x00000020";
  };
  std::vector<Case> Cases;
  auto Add = [&](const char *Name, void (*Mutate)(std::vector<uint8_t> &), auto Edit,
                 const char *Size = nullptr) {
    // DataSize is left out and keeps its default of 0x00000020 unless Size is given.
    Case K{Name, Mutate, HeaderText{}};
    Edit(K.Expected);
    if (Size != nullptr) {
      K.DataSize = Size;
    }
    Cases.push_back(K);
  };
  // What a failure ahead of the checksum has in common: the sum is not verified and the task line
  // is cut to its byte. Each case adds the one line that names its own failure.
  auto Failed = [](HeaderText &H) {
    H.Checksum = "0xA1, Not Verified????";
    H.Task = "0x03";
    H.Valid = false;
  };
  Add(
      "total length 0", [](std::vector<uint8_t> &B) { PutWord(B, 4, 0); },
      [&](HeaderText &H) {
        Failed(H);
        H.Total = "0x0000 bytes = 0, Not Valid -> ERROR";
      });
  // 0x1F is one below the Header Length of 0x20, the nearest value that fails.
  Add(
      "total length below header length", [](std::vector<uint8_t> &B) { PutWord(B, 4, 0x1F); },
      [&](HeaderText &H) {
        Failed(H);
        H.Total = "0x001F bytes < Header Length, Not Valid -> ERROR";
      });
  Add(
      "total length one above the data", [](std::vector<uint8_t> &B) { PutWord(B, 4, 0x21); },
      [&](HeaderText &H) {
        Failed(H);
        H.Total = "0x0021 bytes > ZEL Data Size, Not Valid -> ERROR";
      });
  // The size line turns 0 as well, because it repeats Header Length. The two blanks before "= 0"
  // belong to this message; the one for Total Length has a single blank.
  Add(
      "header length 0", [](std::vector<uint8_t> &B) { PutWord(B, 6, 0); },
      [&](HeaderText &H) {
        Failed(H);
        H.Size = "0x00000000";
        H.Header = "0x0000 bytes  = 0, Not Valid -> ERROR";
      });
  Add(
      "header length 0x21",
      [](std::vector<uint8_t> &B) {
        // The block and Total Length grow along with Header Length. Otherwise Total Length would
        // be below the header or beyond the data, and a second line would fail too.
        B.push_back(0);
        PutWord(B, 4, 0x21);
        PutWord(B, 6, 0x21);
      },
      [&](HeaderText &H) {
        Failed(H);
        H.Size = "0x00000021";
        H.Total = "0x0021 bytes, Valid";
        H.Header = "0x0021 bytes > Supported Header Size, Not Valid -> ERROR";
      },
      "0x00000021");
  Add(
      "version 0", [](std::vector<uint8_t> &B) { B[8] = 0; },
      [&](HeaderText &H) {
        Failed(H);
        H.Version = "0x00 = 0, Not Valid -> ERROR";
      });
  Add(
      "version 3", [](std::vector<uint8_t> &B) { B[8] = 3; },
      [&](HeaderText &H) {
        Failed(H);
        H.Version = "0x03 > Supported Version, Not Valid -> ERROR";
      });
  // The reserved field has no verdict of its own, so the change is noticed only by the checksum.
  // Since nothing failed before it, the sum is verified here and comes out as 1 instead of 0.
  Add(
      "reserved byte changed", [](std::vector<uint8_t> &B) { B[0x0C] = 0x01; },
      [&](HeaderText &H) {
        H.Reserved = "0x0001";
        H.Checksum = "0xA1, Not Valid -> ERROR";
        H.Task = "0x03";
        H.Valid = false;
      });
  // An older version is accepted. One less in the version byte needs one more in the checksum,
  // hence 0xA2.
  Add(
      "version 1 resealed",
      [](std::vector<uint8_t> &B) {
        B[8] = 1;
        Seal(B);
      },
      [&](HeaderText &H) {
        H.Version = "0x01, Valid";
        H.Checksum = "0xA2, Valid";
      });
  // The added 0x55 lies outside the 0x20 bytes that are summed, so the header stays valid without
  // a new checksum and only the data size line changes.
  Add(
      "byte behind total length changed", [](std::vector<uint8_t> &B) { B.push_back(0x55); },
      [&](HeaderText &) {}, "0x00000021");
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // Each case starts from a fresh valid request, so no change carries over to the next.
    std::vector<uint8_t> B = Request03();
    K.Mutate(B);
    ExactBlock E(B);
    zeltest::Capture C;
    EXPECT_EQ(K.Expected.Valid, Analyze(C, E.Data(), E.Size));
    ExpectTranscript(C, AnalysisText(K.DataSize, Text(K.Expected), K.Expected.Valid));
  }
}

// Takes length, checksum and task from the block and leaves the other lines at their defaults, so
// B must be sealed and otherwise be like the task 0x03 request. Tests that turn B into a performed
// block overwrite the lines that differ.
HeaderText ValidRequestHeader(const std::vector<uint8_t> &B) {
  HeaderText H;
  H.Total = HexText(B[4] | B[5] << 8, 4) + " bytes, Valid";
  H.Checksum = HexText(B[9], 2) + ", Valid";
  // Byte and task number are the same in a request, because the performed bit 0x80 is clear.
  H.Task = HexText(B[10], 2) + ", Task# " + HexText(B[10], 2) + ", Valid, Task Not yet performed";
  return H;
}

const char *const kChainOpen = "INFO: Validate all additional information beyond ZEL Header {\n";
const char *const kChainOk = "INFO: Validate all additional information beyond ZEL Header } Success\n";
const char *const kChainBad = "INFO: Validate all additional information beyond ZEL Header } ERROR, ZEL "
                              "Additional Information Mal-Formed\n";

TEST(AnalyzeData, OtherRecordBeforeTheTasksRecord) {
  // Record 0x03 occupies 0x20 to 0x24, so the record 0x06 that task 0x19 needs starts at 0x25.
  // With 10 bytes of records the block is 0x2A bytes long.
  std::vector<uint8_t> B = RequestWith(0x19, "03 05 00 00 00 06 05 00 01 80");
  ExactBlock E(B);
  for (bool Advanced : {false, true}) {
    SCOPED_TRACE(Advanced ? "advanced" : "plain");
    zeltest::Capture C;
    C.Advanced = Advanced;
    // Runs first, and on the same Capture, so that the decoder's text is produced with the
    // Advanced setting of this round.
    DecoderRun D = RunDecoder(C, 0x06, E.Data(), E.Size, 0x25);
    EXPECT_EQ(D.Ok, Analyze(C, E.Data(), E.Size));
    HeaderText H = ValidRequestHeader(B);
    std::string DataDump;
    std::string Listing;
    if (Advanced) {
      std::string Line0 = "        0000  ";
      std::string Line1 = "        0010  ";
      std::string Line2 = "        0020  ";
      // Sorts the 42 bytes into rows of 16, 16 and 10, each byte taking four characters.
      for (size_t I = 0; I < B.size(); I++) {
        char Byte[8];
        snprintf(Byte, sizeof(Byte), "  %02X", B[I]);
        (I < 16 ? Line0 : I < 32 ? Line1 : Line2) += Byte;
      }
      // The header's dump ends after its 32 bytes, that is two rows, while the dump of the data
      // includes the third row with the records.
      H.Dump = std::string(kRule) + kTitle + kRule + Line0 + "\n" + Line1 + "\n" + kRule;
      DataDump = std::string(kRule) + kTitle + kRule + Line0 + "\n" + Line1 + "\n" + Line2 + "\n" + kRule;
      // The lookup lists the records it passes only when Advanced is set, up to and including the
      // match. The chain walk prints its own lines in both modes.
      Listing = "    Additional Info# 0x00: Identifier 0x03, Length 0x0005 bytes\n"
                "    Additional Info# 0x01: Identifier 0x06, Length 0x0005 bytes\n";
    }
    ExpectTranscript(C, AnalysisText("0x0000002A",
                                     Text(H) + kChainOpen +
                                         "      Additional Info# 0x00: ID 0x03, Length 0x0005 bytes\n"
                                         "      Additional Info# 0x01: ID 0x06, Length 0x0005 bytes\n" +
                                         kChainOk + "INFO: Locate Additional Information { ID 0x06\n" +
                                         Listing + "INFO: Locate Additional Information } Success, Found\n" +
                                         DecodeSection(D, "0x06"),
                                     D.Ok, DataDump));
  }
}

TEST(AnalyzeData, LookupTakesTheFirstOfTwoRecords) {
  // The records start at 0x20, 0x25 and 0x2B, and the last two share identifier 0x07 but differ in
  // content.
  std::vector<uint8_t> B = RequestWith(0x1A, "06 05 00 00 00 07 06 00 01 80 00 07 06 00 02 80 00");
  ExactBlock E(B);
  zeltest::Capture C;
  C.Advanced = true;
  const UINT8 *Found = C.Call([&] {
    ZelSetAnalysisBounds(E.Data(), E.Size);
    return ZelLocateAdditionalInfo(E.Data(), 0x07);
  });
  // The result points into the block itself. 0x25 is the first of the two matches, and the listing
  // below ends there without reaching the record at 0x2B.
  EXPECT_EQ(E.Data() + 0x25, Found);
  ExpectTranscript(C, "INFO: Locate Additional Information { ID 0x07\n"
                      "    Additional Info# 0x00: Identifier 0x06, Length 0x0005 bytes\n"
                      "    Additional Info# 0x01: Identifier 0x07, Length 0x0006 bytes\n"
                      "INFO: Locate Additional Information } Success, Found\n");

  // Without Advanced a failed lookup prints only its opening and closing line, and the caller gets
  // a null pointer.
  C.Advanced = false;
  Found = C.Call([&] {
    ZelSetAnalysisBounds(E.Data(), E.Size);
    return ZelLocateAdditionalInfo(E.Data(), 0x04);
  });
  EXPECT_EQ(nullptr, Found);
  ExpectTranscript(C, "INFO: Locate Additional Information { ID 0x04\n"
                      "INFO: Locate Additional Information } ERROR, Not found\n");
}

// Chains of task 0x02, which has no record: the walk decides alone.
TEST(AnalyzeData, RecordChainRules) {
  struct Case {
    const char *Name;
    std::string Records;
    // A record's line is printed before the record is judged, so a faulty one is listed as well
    // and its error follows.
    std::string Lines;
    bool Ok;
  };
  // A record is an identifier byte, a 16-bit length with the low byte first, and data; the length
  // counts all of it. A length of 3 passes in the first case because 8 bytes are left there,
  // whereas the second case fails with only 3 bytes left. In the fourth, the record at 0x25 claims
  // 6 bytes where 5 remain. Identifiers 0 and 8 mark both sides of the accepted range.
  const Case Cases[] = {
      {"well-formed extra records, short record length", "05 03 00 03 05 00 00 00",
       "      Additional Info# 0x00: ID 0x05, Length 0x0003 bytes\n"
       "      Additional Info# 0x01: ID 0x03, Length 0x0005 bytes\n",
       true},
      {"three bytes left", "03 05 00 00 00 01 01 00",
       "      Additional Info# 0x00: ID 0x03, Length 0x0005 bytes\n"
       "      ERROR: Remaining ZEL data size < Minimum Length of Additional Information\n",
       false},
      {"length 0", "03 00 00 00 00",
       "      Additional Info# 0x00: ID 0x03, Length 0x0000 bytes\n"
       "      ERROR: Additional Information Length Zero OR extend beyond ZEL Data\n",
       false},
      {"length beyond total length", "01 05 00 00 00 03 06 00 00 00",
       "      Additional Info# 0x00: ID 0x01, Length 0x0005 bytes\n"
       "      Additional Info# 0x01: ID 0x03, Length 0x0006 bytes\n"
       "      ERROR: Additional Information Length Zero OR extend beyond ZEL Data\n",
       false},
      {"identifier 8", "08 05 00 00 00",
       "      Additional Info# 0x00: ID 0x08, Length 0x0005 bytes\n"
       "      ERROR: Additional Information Identifier not valid\n",
       false},
      {"identifier 0", "00 05 00 00 00",
       "      Additional Info# 0x00: ID 0x00, Length 0x0005 bytes\n"
       "      ERROR: Additional Information Identifier not valid\n",
       false},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    std::vector<uint8_t> B = RequestWith(0x02, K.Records);
    ExactBlock E(B);
    zeltest::Capture C;
    // Task 0x02 leads to no lookup and no decoder, so the verdict of the walk is the result of the
    // analysis.
    EXPECT_EQ(K.Ok, Analyze(C, E.Data(), E.Size));
    ExpectTranscript(
        C, AnalysisText(HexText(static_cast<unsigned>(B.size()), 8),
                        Text(ValidRequestHeader(B)) + kChainOpen + K.Lines + (K.Ok ? kChainOk : kChainBad),
                        K.Ok));
  }
}

// Called on their own, the chain walk refuses a chain longer than the data
// and a first record that lies beyond Total Length.
TEST(AnalyzeData, ChainWalkOnAnInconsistentHeader) {
  std::vector<uint8_t> B = RequestWith(0x02, "03 05 00 00 00");
  zeltest::Capture C;
  {
    // Total Length says 37 bytes but only 36 are there, so the walk gives up before it lists a
    // record.
    ExactBlock E(B, 36);
    EXPECT_FALSE(C.Call([&] { return ZelValidateAdditionalInfo(E.Data(), E.Size); }));
    ExpectTranscript(C, std::string(kChainOpen) + kChainBad);
  }
  {
    // Total Length now ends at 0x10, ahead of the first record at 0x20. The block is not sealed
    // again, as neither function called here verifies the checksum.
    PutWord(B, 4, 0x10);
    ExactBlock E(B);
    EXPECT_FALSE(C.Call([&] { return ZelValidateAdditionalInfo(E.Data(), E.Size); }));
    ExpectTranscript(C, std::string(kChainOpen) +
                            "      ERROR: Ptr to Additional Information beyond ZEL Data\n" + kChainBad);
    // The record with identifier 0x03 is still in memory, but it lies outside Total Length and so
    // must not be found.
    EXPECT_EQ(nullptr, C.Call([&] { return ZelLocateAdditionalInfo(E.Data(), 0x03); }));
  }
}

TEST(AnalyzeData, TaskWithRecordButBlockWithout) {
  // With no records Total Length equals Header Length. The analysis then reports the missing
  // record at once: neither the chain lines nor the lookup lines appear.
  std::vector<uint8_t> B = RequestWith(0x19, "");
  ExactBlock E(B);
  zeltest::Capture C;
  EXPECT_FALSE(Analyze(C, E.Data(), E.Size));
  ExpectTranscript(C, AnalysisText("0x00000020",
                                   Text(ValidRequestHeader(B)) +
                                       "      ERROR: Task 0x19  Additional Information not found\n",
                                   false));
}

TEST(AnalyzeData, TasksRecordMissingFromTheChain) {
  // Task 0x17 needs record 0x04. The chain is well formed and closes with Success, so it is the
  // lookup that fails, and no decoder section follows.
  std::vector<uint8_t> B = RequestWith(0x17, "03 05 00 00 00");
  ExactBlock E(B);
  zeltest::Capture C;
  EXPECT_FALSE(Analyze(C, E.Data(), E.Size));
  ExpectTranscript(C,
                   AnalysisText("0x00000025",
                                Text(ValidRequestHeader(B)) + kChainOpen +
                                    "      Additional Info# 0x00: ID 0x03, Length 0x0005 bytes\n" + kChainOk +
                                    "INFO: Locate Additional Information { ID 0x04\n"
                                    "INFO: Locate Additional Information } ERROR, Not found\n",
                                false));
}

// A variable shorter than the header: the header is read as 32 bytes, and
// every byte beyond the data counts as 0, whatever the buffer holds there.
TEST(AnalyzeData, VariableShorterThanTheHeader) {
  std::vector<uint8_t> B = Request03();
  // Twelve bytes reach just past the status byte at 0x0B. The fields behind it read as 0, which
  // the defaults already say, and the claimed 0x20 bytes exceed the 0x0C read.
  HeaderText Twelve;
  Twelve.Total = "0x0020 bytes > ZEL Data Size, Not Valid -> ERROR";
  Twelve.Checksum = "0xA1, Not Verified????";
  Twelve.Task = "0x03";
  Twelve.Valid = false;
  const std::string TwelveText = AnalysisText("0x0000000C", Text(Twelve), false);
  {
    ExactBlock E(B, 12);
    zeltest::Capture C;
    EXPECT_FALSE(Analyze(C, E.Data(), E.Size));
    ExpectTranscript(C, TwelveText);
  }
  {
    // The same 12 bytes now sit in a large buffer filled with 0xEE. A read past the data would
    // show up as 0xEEEE in the reserved field, for example, so the transcript must equal the one
    // from the exact allocation.
    std::vector<uint8_t> Buffer(ZEL_MAX_DATA_SIZE_PER_STORAGE, 0xEE);
    std::copy(B.begin(), B.begin() + 12, Buffer.begin());
    zeltest::Capture C;
    EXPECT_FALSE(Analyze(C, Buffer.data(), 12));
    ExpectTranscript(C, TwelveText);
  }
  {
    // With one byte only the first signature byte is known. The remaining fields count as 0, so
    // the signature, both lengths and the version fail, each with its own message.
    ExactBlock E(B, 1);
    zeltest::Capture C;
    EXPECT_FALSE(Analyze(C, E.Data(), E.Size));
    HeaderText H;
    H.Size = "0x00000000";
    H.Signature = "0x00000024, Not Valid -> ERROR";
    H.Total = "0x0000 bytes = 0, Not Valid -> ERROR";
    H.Header = "0x0000 bytes  = 0, Not Valid -> ERROR";
    H.Version = "0x00 = 0, Not Valid -> ERROR";
    H.Checksum = "0x00, Not Verified????";
    H.Task = "0x00";
    // Must be set because the default is the request's 0xFF.
    H.Status = "0x00";
    H.Valid = false;
    ExpectTranscript(C, AnalysisText("0x00000001", Text(H), false));
  }
}

// With -a both dumps show the data read and no more, although Header Length
// claims 32 bytes.
TEST(AnalyzeData, AdvancedDumpsStopAtTheDataSize) {
  std::vector<uint8_t> Buffer(ZEL_MAX_DATA_SIZE_PER_STORAGE, 0xEE);
  std::vector<uint8_t> B = Request03();
  std::copy(B.begin(), B.begin() + 12, Buffer.begin());
  zeltest::Capture C;
  C.Advanced = true;
  EXPECT_FALSE(Analyze(C, Buffer.data(), 12));
  // One row of 12 bytes and no padding. The data dump and the header dump are the same here, so
  // the one string is used for both.
  const std::string Dump = std::string(kRule) + kTitle + kRule +
                           "        0000    24  4F  58  50  20  00  20  00  02  A1  03  FF\n" + kRule;
  HeaderText H;
  H.Dump = Dump;
  H.Total = "0x0020 bytes > ZEL Data Size, Not Valid -> ERROR";
  H.Checksum = "0xA1, Not Verified????";
  H.Task = "0x03";
  H.Valid = false;
  ExpectTranscript(C, AnalysisText("0x0000000C", Text(H), false, Dump));
}

// Records whose layout runs past the data read: the decoders read through
// the bounds, so what lies behind the data changes nothing, and the exact
// allocation lets the sanitizer build catch any read outside it.
TEST(AnalyzeData, RecordLayoutRunningPastTheData) {
  struct Case {
    const char *Name;
    uint8_t Task;
    std::string Record;
    uint8_t Identifier;
    const char *Id;
  };
  // Each record has two data bytes behind its three-byte head, and the block ends at 0x25, right
  // behind it. Task and identifier must belong together, or the lookup would end the analysis
  // before the decoder runs.
  const Case Cases[] = {
      {"feature discovery of length 5", 0x01, "02 05 00 00 80", 0x02, "0x02"},
      {"GNQ/XRGNQ of length 5", 0x17, "04 05 00 05 80", 0x04, "0x04"},
      {"QRN of length 5", 0x1A, "07 05 00 01 80", 0x07, "0x07"},
  };
  for (const Case &K : Cases) {
    for (bool Performed : {false, true}) {
      SCOPED_TRACE(testing::Message() << K.Name << (Performed ? " performed" : " request"));
      std::vector<uint8_t> B = RequestWith(K.Task, K.Record);
      // Turns the request into a performed block: signature, performed bit, status and major
      // version. Seal follows because RequestWith sealed the request form.
      if (Performed) {
        PutWord(B, 0, 0x5850);
        PutWord(B, 2, 0x244F);
        B[10] |= 0x80;
        B[11] = 0x00;
        B[0x16] = 0x02;
        Seal(B);
      }
      ExactBlock E(B);
      std::vector<uint8_t> Padded(ZEL_MAX_DATA_SIZE_PER_STORAGE, 0xEE);
      std::copy(B.begin(), B.end(), Padded.begin());

      zeltest::Capture C;
      DecoderRun D = RunDecoder(C, K.Identifier, E.Data(), E.Size, 0x20);
      // Declares the same 0x25 bytes as read, but 0xEE follows them in memory. A difference in
      // text or result would mean that the decoder had looked beyond the bounds.
      DecoderRun DPadded = RunDecoder(C, K.Identifier, Padded.data(), B.size(), 0x20);
      EXPECT_EQ(D.Text, DPadded.Text);
      EXPECT_EQ(D.Ok, DPadded.Ok);

      // Built after the change to a performed block, so it takes the new checksum along.
      HeaderText H = ValidRequestHeader(B);
      if (Performed) {
        H.Signature = "0x244F5850, Valid";
        H.Task = HexText(B[10], 2) + ", Task# " + HexText(K.Task, 2) + ", Valid, Task performed";
        H.Status = "0x00, Success";
        H.Major = "0x02";
        // Both feature words are 0 in these blocks, so all eight features read as not supported
        // and not enabled, and no TPM version line follows.
        H.Features = kNoFeatures;
      }
      const std::string Expected = AnalysisText(
          "0x00000025",
          Text(H) + kChainOpen + "      Additional Info# 0x00: ID " + HexText(K.Identifier, 2) +
              ", Length 0x0005 bytes\n" + kChainOk + "INFO: Locate Additional Information { ID " + K.Id +
              "\n" + "INFO: Locate Additional Information } Success, Found\n" + DecodeSection(D, K.Id),
          D.Ok);
      EXPECT_EQ(D.Ok, Analyze(C, E.Data(), E.Size));
      ExpectTranscript(C, Expected);
      // The whole analysis has to give the same transcript for the padded buffer, not just the
      // decoder on its own.
      EXPECT_EQ(D.Ok, Analyze(C, Padded.data(), B.size()));
      ExpectTranscript(C, Expected);
    }
  }
}

// Null with a size and an address with size 0 are tested apart, so each condition has to be caught
// by itself. The analysis stops before its size line and before the header report.
TEST(AnalyzeData, NullDataOrZeroSize) {
  zeltest::Capture C;
  UINT8 Byte = 0x24;
  const std::string Expected = "INFO: Analyze ZEL Data {\n"
                               "INFO: Analyze ZEL Data } ERROR, Ptr NULL or Data Size 0 => BUG\n";
  EXPECT_FALSE(Analyze(C, nullptr, 32));
  ExpectTranscript(C, Expected);
  EXPECT_FALSE(Analyze(C, &Byte, 0));
  ExpectTranscript(C, Expected);
  // The header check makes the same test itself, so it may be called directly; its message stands
  // between its own opening and closing lines.
  EXPECT_FALSE(C.Call([&] { return ZelValidateHeader(nullptr, 32); }));
  ExpectTranscript(C, "INFO: Validate ZEL Header {\n"
                      "INFO: Validate ZEL Header } ERROR, Ptr NULL or Data Size 0 => BUG\n");
}

TEST(AnalyzeData, IdentifierWithoutDecoder) {
  std::vector<uint8_t> B = RequestWith(0x02, "03 05 00 00 80");
  zeltest::Capture C;
  // Called directly, because the analysis of a task 0x02 block would not get this far. Identifier
  // 0x03 is accepted in a chain but has no decoder, which ends in an error.
  EXPECT_FALSE(C.Call([&] { return ZelAnalyzeTaskAdditionalInfo(B.data(), B.data() + 0x20, 0x03); }));
  ExpectTranscript(C, "INFO: Validate/Analyze Task Additional Information { ID 0x03\n"
                      "      ERROR: Invalid ID\n"
                      "INFO: Validate/Analyze Task Additional Information } ERROR\n");
}

TEST(AnalyzeData, StatusMessageLookup) {
  // Code 0x01 is entered twice to show that the search goes from the front and stops at the first
  // match.
  const ZEL_STATUS_MESSAGE Table[] = {{0x01, "first"}, {0x01, "second"}, {0x02, "two"}};
  struct Case {
    UINT8 Code;
    const ZEL_STATUS_MESSAGE *Table;
    UINT32 Count;
    const char *Text;
  };
  // Count limits the search: 0x02 is the third entry, so it is found with a count of 3 and unknown
  // with 2, and a count of 0 finds nothing. The cases on mZelStatusTable also try 0x45, a code
  // without an entry.
  const Case Cases[] = {
      {0x01, Table, 3, "first"},
      {0x02, Table, 3, "two"},
      {0x02, Table, 2, "Unknown (Check ZEL Specification)"},
      {0x01, Table, 0, "Unknown (Check ZEL Specification)"},
      {0x00, mZelStatusTable, ZEL_STATUS_TABLE_COUNT, "Success"},
      {0x0F, mZelStatusTable, ZEL_STATUS_TABLE_COUNT, "Extended Error (details in Additional Information)"},
      {0x48, mZelStatusTable, ZEL_STATUS_TABLE_COUNT, "fTPM Set PCR Banks error"},
      {0xFF, mZelStatusTable, ZEL_STATUS_TABLE_COUNT, "Unknown Error"},
      {0x45, mZelStatusTable, ZEL_STATUS_TABLE_COUNT, "Unknown (Check ZEL Specification)"},
  };
  zeltest::Capture C;
  for (const Case &K : Cases) {
    C.Call([&] { ZelPrintStatusMessage(K.Code, K.Table, K.Count); });
    // Compared without Crlf, as the message is printed without a line break; the caller ends the
    // line.
    EXPECT_EQ(K.Text, C.Console());
    EXPECT_EQ(K.Text, C.Log());
  }
}

} // namespace

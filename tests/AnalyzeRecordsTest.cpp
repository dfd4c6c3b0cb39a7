// Decoders of the records that the firmware fills in: Feature Support
// Discovery and the GNQ/XRGNQ, KRM and QRN handlers. Each case runs one
// decoder on a block and compares the whole console transcript; the log must
// hold exactly the same text.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "AnalysisCapture.h"

namespace {

using zeltest::Crlf;
using zeltest::Hex;

using Decoder = BOOLEAN (*)(CONST UINT8 *, CONST UINT8 *);

// A nonzero value: cases that reach past the data expect 0 there, so a read that ignores the
// bounds turns up in the transcript as 0xAA instead of passing for a bounded one.
constexpr uint8_t kFiller = 0xAA;

// A block of one record behind a 32-byte header: Signature to match Task
// bit 7, Total Length, Header Length 0x20, Version 2, Status, the
// Implementation Major Version and a valid checksum.
std::vector<uint8_t> Block(uint8_t Task, uint8_t Major, const std::vector<uint8_t> &Record) {
  // Bit 7 of Task picks one of two header states. Set, as in 0x81, it gives the signature 50 58 4F
  // 24 and 0x00 at offset 0x0B; clear, as in 0x01, it gives the same four bytes in reverse order
  // and 0xFF.
  bool Performed = (Task & 0x80) != 0;
  std::vector<uint8_t> B = Hex(Performed ? "50 58 4F 24" : "24 4F 58 50");
  // Grows the four signature bytes to the full header. The zeros matter for offset 0x09, which has
  // to be 0 while the sum is taken further down.
  B.resize(32, 0);
  size_t Total = 32 + Record.size();
  // Total Length covers header and record and is stored low byte first: a 36-byte record gives 68,
  // stored as 44 00. It follows the real size of Record, whatever length the record claims for
  // itself.
  B[0x04] = static_cast<uint8_t>(Total);
  B[0x05] = static_cast<uint8_t>(Total >> 8);
  B[0x06] = 0x20;
  B[0x08] = 0x02;
  B[0x0A] = Task;
  B[0x0B] = Performed ? 0x00 : 0xFF;
  B[0x16] = Major;
  B.insert(B.end(), Record.begin(), Record.end());
  // The sum wraps at 8 bits and is taken after the record has been appended, so a change to any
  // byte of the block has to come before this point.
  uint8_t Sum = 0;
  for (uint8_t Byte : B) {
    Sum = static_cast<uint8_t>(Sum + Byte);
  }
  // Makes all bytes of the block add up to 0 modulo 256. For Task 0x99, Major 0 and the record 06
  // 05 00 01 C0 the sum is 0xC7, so the checksum becomes 0x39. A sum of 0 gives 0x100, which the
  // cast turns back into 0.
  B[0x09] = static_cast<uint8_t>(0x100 - Sum);
  return B;
}

// What one decoder run leaves behind: its return value and the two captured texts, kept apart so
// that the test can compare them with each other.
struct Outcome {
  bool Result;
  std::string Console;
  std::string Log;
};

// Runs Decode on the record behind the header. Only DataSize bytes of the
// block (all by default) are data; the buffer behind them holds filler bytes,
// which bounded reads never see.
Outcome RunDecoder(Decoder Decode, const std::vector<uint8_t> &Block, bool Advanced, size_t DataSize = 0) {
  // 0 stands for the whole block, and a DataSize larger than the block is cut down to it, so the
  // copy below cannot run past the end of Block.
  size_t Size = (DataSize == 0 || DataSize > Block.size()) ? Block.size() : DataSize;
  // Copies just the first Size bytes. In a shortened run the block's own remaining bytes are
  // dropped, and filler takes their place.
  std::vector<uint8_t> Buffer(Block.begin(), Block.begin() + static_cast<std::ptrdiff_t>(Size));
  // The 64 extra bytes keep an overrun inside the allocation. The shortest run has 4 record bytes,
  // and a 36-byte layout laid over them still ends within the buffer, so a wrong read yields
  // filler rather than undefined behaviour. A record type longer than 64 bytes would need more
  // room here.
  Buffer.resize(Size + 64, kFiller);
  zeltest::Capture C;
  C.Advanced = Advanced;
  // Has to follow the resize, which may move the storage and leave an earlier pointer dangling.
  // The bound is Size, not Buffer.size(), so the filler counts as outside the data.
  ZelSetAnalysisBounds(Buffer.data(), Size);
  // The decoder receives the block's start and the record's start, which is the Header Length of
  // 0x20 that Block writes. Comparing with FALSE turns any nonzero BOOLEAN into true.
  bool Result = C.Call([&] { return Decode(Buffer.data(), Buffer.data() + 0x20) != FALSE; });
  // The bounds are global to the decoders and Buffer dies on return, so they are cleared here;
  // otherwise the next run would begin with a pointer to freed memory.
  ZelSetAnalysisBounds(nullptr, 0);
  return {Result, C.Console(), C.Log()};
}

// --- Feature Support Discovery ------------------------------------------------

std::vector<uint8_t> FdRecord(uint16_t Length, uint16_t Attribute, const std::string &TaskSupported,
                              const std::string &Fields) {
  // Five head bytes: Identifier 0x02, then Length and Attribute, each low byte first. Length is
  // taken from the caller and not computed, so that a case can claim 0x20 for a record that really
  // has 36 bytes.
  std::vector<uint8_t> R = {0x02, static_cast<uint8_t>(Length), static_cast<uint8_t>(Length >> 8),
                            static_cast<uint8_t>(Attribute), static_cast<uint8_t>(Attribute >> 8)};
  // The bitmap goes to offsets 0x05-0x14 and the fields start at 0x15. With 16 and 15 bytes the
  // record comes to 5 + 16 + 15 = 36 bytes, the valid Length 0x24.
  for (const std::string &Piece : {TaskSupported, Fields}) {
    std::vector<uint8_t> Bytes = Hex(Piece);
    R.insert(R.end(), Bytes.begin(), Bytes.end());
  }
  return R;
}

// Gives two transcripts: for a performed task the list line reads "None", while before the task is
// performed there is no list line at all.
const std::string kZeroBitmap = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// Bit n of the bitmap stands for task n, counted from the lowest bit of the first byte. 7E gives
// 0x01-0x06, F8 gives 0x0B-0x0F, 83 gives 0x10, 0x11 and 0x17, and 06 gives 0x19 and 0x1A. Printed
// as one number the bytes appear in reverse, ending in 0683F87E.
const std::string kBitmap7EF8 = "7E F8 83 06 00 00 00 00 00 00 00 00 00 00 00 00";
// All 128 bits set; the expected list for it is built by AllTasksList instead of being written
// out.
const std::string kAllOnesBitmap = "FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF";
// 15 bytes, the part of the record behind the bitmap. A different count would shift the record's
// size away from 0x24.
const std::string kZeroFields = "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00";
// Distinct values in every field; KRM State 0x8350, multi-byte fields with
// both bytes set so that byte order shows.
const std::string kFields = "34 12 06 05 50 83 01 02 03 04 78 56 07 BC 9A";
// The same with KRM State 0x7FF0: every state bit but "supported".
const std::string kFieldsKrmUnsupported = "34 12 06 05 F0 7F 01 02 03 04 78 56 07 BC 9A";

// The heading names the task without bit 7, so it is the same for Task 0x01 and 0x81.
const std::string kFdOpening =
    "INFO: Analyze Additional Information { Feature Support Discovery Task# 0x01\n";
// The two head lines of a record that passes both checks. Cases with a wrong Length spell these
// lines out, because the Length line then ends in an error.
const std::string kFdHead = "      Offset      0x00, Identifier: 0x02, Valid\n"
                            "      Offset 0x01-0x02, Length: 0x0024 bytes, Valid\n";
// Goes with a return value of TRUE. Warnings do not change it: a record whose field groups are all
// flagged still closes with Success.
const std::string kClosingSuccess = "INFO: Analyze Additional Information } Success\n";
// Goes with a return value of FALSE, which the cases reach through a wrong Identifier, a wrong
// Length or a clear bit 15 in Attribute.
const std::string kClosingError = "INFO: Analyze Additional Information } ERROR\n";
// Expected for Attribute 0xE800, where bits 14, 13 and 11 are set next to the valid bit 15. With
// 0x8000 the same three lines turn into warnings.
const std::string kGroupsAllValid = "                   GNQ/XRGNQ Information Valid? Yes\n"
                                    "                         KRM Information Valid? Yes\n"
                                    "                         QRN Information Valid? Yes\n";
// Sixteen tasks make exactly two full lines: the first ends in a comma without a blank, the last
// without a comma.
const std::string kTaskList7EF8 =
    "             Supported Task#: 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0B, 0x0C,\n"
    "                              0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x17, 0x19, 0x1A\n";

// kFields decoded, no warnings: KRM supported, no flash update outside SMM,
// three CPLD devices, locked, not provisioned, Level-1 on, Level-2 off.
const std::string kFieldLinesDecoded = "      Offset 0x15-0x16, Max #of XRGNQ Keys allowed: 0x1234\n"
                                       "      Offset      0x17, Max #of Bits allowed for XRGNQ KeyID: 0x06\n"
                                       "      Offset      0x18, #of Bits allocated for XRGNQ KeyID: 0x05\n"
                                       "      Offset 0x19-0x1A, KRM State: 0x8350\n"
                                       "                                   KRM Supported? Yes\n"
                                       "                Flash Update Allowed outside SMM? No\n"
                                       "                Number of CPLD (1-based) present? 0x03\n"
                                       "                                      KRM Locked? Yes\n"
                                       "                                 KRM Provisioned? No\n"
                                       "              KRM CWL Level-1 Protection Enabled? Yes\n"
                                       "              KRM CWL Level-2 Protection Enabled? No\n"
                                       "      Offset      0x1B, KRM Recovery Count: 0x01\n"
                                       "      Offset      0x1C, KRM Last Recovery Reason: 0x02\n"
                                       "      Offset      0x1D, KRM Panic Event Count: 0x03\n"
                                       "      Offset      0x1E, KRM Last Panic Reason: 0x04\n"
                                       "      Offset 0x1F-0x20, #of XR-GNQ Keys available: 0x5678\n"
                                       "      Offset      0x21, #of Bits allocated for QRN KeyID: 0x07\n"
                                       "      Offset 0x22-0x23, #of QRN Keys available: 0x9ABC\n";

// kFields shown raw: no warning and no KRM State lines.
const std::string kFieldLinesRaw = "      Offset 0x15-0x16, Max #of XRGNQ Keys allowed: 0x1234\n"
                                   "      Offset      0x17, Max #of Bits allowed for XRGNQ KeyID: 0x06\n"
                                   "      Offset      0x18, #of Bits allocated for XRGNQ KeyID: 0x05\n"
                                   "      Offset 0x19-0x1A, KRM State: 0x8350\n"
                                   "      Offset      0x1B, KRM Recovery Count: 0x01\n"
                                   "      Offset      0x1C, KRM Last Recovery Reason: 0x02\n"
                                   "      Offset      0x1D, KRM Panic Event Count: 0x03\n"
                                   "      Offset      0x1E, KRM Last Panic Reason: 0x04\n"
                                   "      Offset 0x1F-0x20, #of XR-GNQ Keys available: 0x5678\n"
                                   "      Offset      0x21, #of Bits allocated for QRN KeyID: 0x07\n"
                                   "      Offset 0x22-0x23, #of QRN Keys available: 0x9ABC\n";

// Serves two situations that print alike: a full record whose fields are 0, and a record cut off
// by the end of the data, where the missing fields read as 0.
const std::string kFieldLinesZero = "      Offset 0x15-0x16, Max #of XRGNQ Keys allowed: 0x0000\n"
                                    "      Offset      0x17, Max #of Bits allowed for XRGNQ KeyID: 0x00\n"
                                    "      Offset      0x18, #of Bits allocated for XRGNQ KeyID: 0x00\n"
                                    "      Offset 0x19-0x1A, KRM State: 0x0000\n"
                                    "      Offset      0x1B, KRM Recovery Count: 0x00\n"
                                    "      Offset      0x1C, KRM Last Recovery Reason: 0x00\n"
                                    "      Offset      0x1D, KRM Panic Event Count: 0x00\n"
                                    "      Offset      0x1E, KRM Last Panic Reason: 0x00\n"
                                    "      Offset 0x1F-0x20, #of XR-GNQ Keys available: 0x0000\n"
                                    "      Offset      0x21, #of Bits allocated for QRN KeyID: 0x00\n"
                                    "      Offset 0x22-0x23, #of QRN Keys available: 0x0000\n";

// The rule appears three times in a dump: above the title, below it and after the last row. Dumps
// are expected just in the cases that run with Advanced set.
const std::string kDumpRule =
    "        ----------------------------------------------------------------------\n";
// Sixteen columns, so a 36-byte record takes three rows, at 0000, 0010 and 0020, the last with
// four bytes.
const std::string kDumpTitle =
    "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n";

// The 128 task numbers, eight a line, as an all-ones bitmap lists them.
std::string AllTasksList() {
  // This prefix is 30 characters wide, and the continuation lines below are indented by the same
  // number so that the columns line up.
  std::string Out = "             Supported Task#: ";
  // Room for "0x7F" and its terminator, the longest text written here.
  char Number[8];
  for (int Task = 0; Task < 128; Task++) {
    std::snprintf(Number, sizeof(Number), "0x%02X", Task);
    Out += Number;
    // Must be tested before the end-of-line branch: 127 % 8 is 7 as well, and taking that branch
    // would leave a trailing comma and an empty indented line.
    if (Task == 127) {
      Out += "\n";
    } else if (Task % 8 == 7) {
      // After the eighth number of a line, such as 0x07 or 0x0F, the comma is followed directly by
      // the line break, with no blank between them.
      Out += ",\n" + std::string(30, ' ');
    } else {
      Out += ", ";
    }
  }
  return Out;
}

// One row of the parameterised test. The cases fill it by position, so reordering or inserting a
// member means changing every initialiser. Name becomes part of the test's name and must be unique
// and made of letters, digits or underscores. Expected uses plain \n; the test converts the line
// ends.
struct DecoderCase {
  std::string Name;
  Decoder Decode;
  std::vector<uint8_t> Block;
  bool Advanced;
  size_t DataSize; // 0: the whole block
  bool Result;
  std::string Expected;
};

// Varies one property at a time around a good 36-byte record: the performed bit in Task, the group
// bits and valid bit in Attribute, the bitmap, the claimed Length and the real size. Task, Length
// and Attribute together decide how much of the record is interpreted and how much is shown raw.
std::vector<DecoderCase> FeatureDiscoveryCases() {
  std::vector<DecoderCase> Cases;
  // With bit 7 of Task clear, the decoder checks the head and shows raw values but leaves out the
  // group lines, the task list and the KRM State details. The group bits are clear too, yet no
  // field warns and the result is success.
  Cases.push_back({"FdRequestReadBackBeforeReset", ZelAnalyzeFeatureDiscoveryInfo,
                   Block(0x01, 0, FdRecord(0x24, 0x8000, kZeroBitmap, kZeroFields)), true, 0, true,
                   kFdOpening + "      Additional Information, Size 0x0024 bytes\n" + kDumpRule + kDumpTitle +
                       kDumpRule +
                       "        0000    02  24  00  00  80  00  00  00  00  00  00  00  00  00  00  00\n"
                       "        0010    00  00  00  00  00  00  00  00  00  00  00  00  00  00  00  00\n"
                       "        0020    00  00  00  00\n" +
                       kDumpRule + kFdHead +
                       "      Offset 0x03-0x04, Attribute: 0x8000\n"
                       "                  Additional Information Valid? Yes, Task not yet performed\n"
                       "      Offset 0x05-0x14, Task Supported: 0x00000000000000000000000000000000\n" +
                       kFieldLinesZero + kClosingSuccess});
  // The full decode: valid head, performed task and all group bits set. Advanced is off, so the
  // size line is followed directly by the Identifier line without a dump.
  Cases.push_back({"FdPerformedAllGroupsValid", ZelAnalyzeFeatureDiscoveryInfo,
                   Block(0x81, 0, FdRecord(0x24, 0xE800, kBitmap7EF8, kFields)), false, 0, true,
                   kFdOpening + "      Additional Information, Size 0x0024 bytes\n" + kFdHead +
                       "      Offset 0x03-0x04, Attribute: 0xE800\n"
                       "                  Additional Information Valid? Yes, Task performed\n" +
                       kGroupsAllValid +
                       "      Offset 0x05-0x14, Task Supported: 0x0000000000000000000000000683F87E\n" +
                       kTaskList7EF8 + kFieldLinesDecoded + kClosingSuccess});
  // Attribute 0x8000 keeps the valid bit but clears the three group bits, so every field from 0x15
  // on carries a warning, while the result stays true. In KRM State 0x7FF0 bit 15 is clear, which
  // ends the state details after "KRM Supported? No" although all the bits from 4 to 14 are set.
  Cases.push_back(
      {"FdPerformedNoGroupValidWarnsEveryField", ZelAnalyzeFeatureDiscoveryInfo,
       Block(0x81, 0, FdRecord(0x24, 0x8000, kZeroBitmap, kFieldsKrmUnsupported)), false, 0, true,
       kFdOpening + "      Additional Information, Size 0x0024 bytes\n" + kFdHead +
           "      Offset 0x03-0x04, Attribute: 0x8000\n"
           "                  Additional Information Valid? Yes, Task performed\n"
           "                   GNQ/XRGNQ Information Valid? No => WARNING\n"
           "                         KRM Information Valid? No => WARNING\n"
           "                         QRN Information Valid? No => WARNING\n"
           "      Offset 0x05-0x14, Task Supported: 0x00000000000000000000000000000000\n"
           "             Supported Task#: None\n"
           "      Offset 0x15-0x16, Max #of XRGNQ Keys allowed: 0x1234, Not Valid => WARNING\n"
           "      Offset      0x17, Max #of Bits allowed for XRGNQ KeyID: 0x06, Not Valid => WARNING\n"
           "      Offset      0x18, #of Bits allocated for XRGNQ KeyID: 0x05, Not Valid => WARNING\n"
           "      Offset 0x19-0x1A, KRM State: 0x7FF0, Not Valid => WARNING\n"
           "                                   KRM Supported? No\n"
           "      Offset      0x1B, KRM Recovery Count: 0x01, Not Valid => WARNING\n"
           "      Offset      0x1C, KRM Last Recovery Reason: 0x02, Not Valid => WARNING\n"
           "      Offset      0x1D, KRM Panic Event Count: 0x03, Not Valid => WARNING\n"
           "      Offset      0x1E, KRM Last Panic Reason: 0x04, Not Valid => WARNING\n"
           "      Offset 0x1F-0x20, #of XR-GNQ Keys available: 0x5678, Not Valid => WARNING\n"
           "      Offset      0x21, #of Bits allocated for QRN KeyID: 0x07, Not Valid => WARNING\n"
           "      Offset 0x22-0x23, #of QRN Keys available: 0x9ABC, Not Valid => WARNING\n" +
           kClosingSuccess});
  // Covers both ends of the bitmap: task 0x00 from the lowest bit of the first byte and 0x7F from
  // the highest bit of the last one.
  Cases.push_back({"FdPerformedAllTasksSupported", ZelAnalyzeFeatureDiscoveryInfo,
                   Block(0x81, 0, FdRecord(0x24, 0xE800, kAllOnesBitmap, kFields)), false, 0, true,
                   kFdOpening + "      Additional Information, Size 0x0024 bytes\n" + kFdHead +
                       "      Offset 0x03-0x04, Attribute: 0xE800\n"
                       "                  Additional Information Valid? Yes, Task performed\n" +
                       kGroupsAllValid +
                       "      Offset 0x05-0x14, Task Supported: 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\n" +
                       AllTasksList() + kFieldLinesDecoded + kClosingSuccess});
  // A wrong Length: raw values only, no group lines, task list or warnings.
  Cases.push_back({"FdLength0x20IsNotValid", ZelAnalyzeFeatureDiscoveryInfo,
                   Block(0x81, 0, FdRecord(0x20, 0x8000, kBitmap7EF8, kFields)), false, 0, false,
                   kFdOpening + "      Additional Information, Size 0x0020 bytes\n" +
                       "      Offset      0x00, Identifier: 0x02, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0020 bytes, Not Valid -> ERROR\n"
                       "      Offset 0x03-0x04, Attribute: 0x8000\n"
                       "                  Additional Information Valid? Yes, Task performed\n"
                       "      Offset 0x05-0x14, Task Supported: 0x0000000000000000000000000683F87E\n" +
                       kFieldLinesRaw + kClosingError});
  // 0x6800 is 0xE800 without bit 15. The Length is right here, so the clear valid bit alone
  // suppresses the interpretation and makes the result false, even though the group bits are set.
  Cases.push_back({"FdValidBitClearIsAnError", ZelAnalyzeFeatureDiscoveryInfo,
                   Block(0x81, 0, FdRecord(0x24, 0x6800, kBitmap7EF8, kFields)), false, 0, false,
                   kFdOpening + "      Additional Information, Size 0x0024 bytes\n" + kFdHead +
                       "      Offset 0x03-0x04, Attribute: 0x6800\n"
                       "                  Additional Information Valid? No -> ERROR\n"
                       "      Offset 0x05-0x14, Task Supported: 0x0000000000000000000000000683F87E\n" +
                       kFieldLinesRaw + kClosingError});
  // A 5-byte record at the very end of the data: the 36-byte layout behind
  // it lies outside and reads as 0, and the dump shows only the 5 bytes.
  Cases.push_back({"FdShortRecordAtEndOfData", ZelAnalyzeFeatureDiscoveryInfo,
                   Block(0x81, 0, Hex("02 05 00 00 E8")), true, 0, false,
                   kFdOpening + "      Additional Information, Size 0x0005 bytes\n" + kDumpRule + kDumpTitle +
                       kDumpRule + "        0000    02  05  00  00  E8\n" + kDumpRule +
                       "      Offset      0x00, Identifier: 0x02, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0005 bytes, Not Valid -> ERROR\n"
                       "      Offset 0x03-0x04, Attribute: 0xE800\n"
                       "                  Additional Information Valid? Yes, Task performed\n"
                       "      Offset 0x05-0x14, Task Supported: 0x00000000000000000000000000000000\n" +
                       kFieldLinesZero + kClosingError});
  return Cases;
}

// --- Handler records ------------------------------------------------------------

const std::string kGnqOpening = "INFO: Analyze Additional Information { GNQ/XRGNQ Handler Task# 0x17\n";
// As for Feature Discovery, the number is the task without bit 7, so one heading fits both Task
// 0x19 and 0x99.
const std::string kKrmOpening = "INFO: Analyze Additional Information { KRM Handler Task# 0x19\n";
const std::string kQrnOpening = "INFO: Analyze Additional Information { QRN Handler Task# 0x1A\n";
// Shared by the three handlers. It needs bit 7 of Task and bit 15 of Attribute set and a head that
// passed its checks; the request lines come right after it.
const std::string kPerformed = "                  Additional Information Valid? Yes, Task performed\n";

// Includes the Attribute line, so it fits just the cases that use kGnqRecord.
const std::string kGnqHead = "      Additional Information, Size 0x0008 bytes\n"
                             "      Offset      0x00, Identifier: 0x04, Valid\n"
                             "      Offset 0x01-0x02, Length: 0x0008 bytes, Valid\n"
                             "      Offset 0x03-0x04, Attribute: 0x82D5\n";
// Request bits 0x15: Enable GNQ, Enable XRGNQ, Key Programming.
const std::string kGnqRequests = "                          Enable GNQ Requested? Yes\n"
                                 "                         Disable GNQ Requested? No\n"
                                 "                        Enable XRGNQ Requested? Yes\n"
                                 "                       Disable XRGNQ Requested? No\n"
                                 "                     Key Programming Requested? Yes\n";
// The key count is stored low byte first, 34 12 for 0x1234. These two lines come after the status
// lines, or directly after the request lines when no status is shown.
const std::string kGnqPayload = "      Offset 0x05-0x06, Max #of XRGNQ Keys Available: 0x1234\n"
                                "      Offset      0x07, Max #of Bits available for XRGNQ KeyID: 0x2E\n";
// Attribute 0x82D5: initiation code 2, completion code 6 (no row), bit 14
// clear (not consulted for this record).
const std::string kGnqRecord = "04 08 00 D5 82 34 12 2E";

// Head of a valid five-byte KRM record. Attribute is passed as four hex digits in printed order,
// so the record bytes 01 C0 go with "C001".
std::string KrmHead(const std::string &Attribute) {
  return "      Additional Information, Size 0x0005 bytes\n"
         "      Offset      0x00, Identifier: 0x06, Valid\n"
         "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
         "      Offset 0x03-0x04, Attribute: 0x" +
         Attribute + "\n";
}
// Expected for bit 0 of Attribute, the one request bit set in the KRM cases that reach these
// lines.
const std::string kKrmProvisionOnly = "                         KRM Provision Requested? Yes\n"
                                      "                       KRM UnProvision Requested? No\n"
                                      "                              KRM Lock Requested? No\n";
// Initiation code 0, the first row of the KRM initiation table.
const std::string kKrmInitiated = "                      KRM Task Initiation Status: Task initiated\n";

// Differs from KrmHead in Identifier 0x07 and Length 6, since a QRN record carries one payload
// byte behind its Attribute.
std::string QrnHead(const std::string &Attribute) {
  return "      Additional Information, Size 0x0006 bytes\n"
         "      Offset      0x00, Identifier: 0x07, Valid\n"
         "      Offset 0x01-0x02, Length: 0x0006 bytes, Valid\n"
         "      Offset 0x03-0x04, Attribute: 0x" +
         Attribute + "\n";
}

// The three handlers share a layout in Attribute: request bits at the bottom, the completion code
// in bits 5-7, the initiation code from bit 8 up and the valid bit 15. They differ in when status
// and payload are shown, and the cases pin down those differences.
std::vector<DecoderCase> HandlerCases() {
  std::vector<DecoderCase> Cases;
  // GNQ/XRGNQ: status lines only from Implementation Major Version 2 on.
  Cases.push_back({"GnqMajorVersion1ShowsNoStatus", ZelAnalyzeGnqXrgnqHandlerInfo,
                   Block(0x97, 0x01, Hex(kGnqRecord)), false, 0, true,
                   kGnqOpening + kGnqHead + kPerformed + kGnqRequests + kGnqPayload + kClosingSuccess});
  // The same record as in the case before, with Major 2 in place of 1, so the two added status
  // lines come from the header alone. 0x82D5 has 2 in bits 8-10, "Invalid task", and 6 in bits
  // 5-7, one past the last of the six completion rows, which gives the "Unknown" text.
  Cases.push_back({"GnqMajorVersion2ShowsStatusAndUnknownCompletion", ZelAnalyzeGnqXrgnqHandlerInfo,
                   Block(0x97, 0x02, Hex(kGnqRecord)), false, 0, true,
                   kGnqOpening + kGnqHead + kPerformed + kGnqRequests +
                       "            GNQ/XRGNQ Task Initiation Status: Invalid task\n"
                       "            GNQ/XRGNQ Task Completion Status: Unknown (Check ZEL Specification)\n" +
                       kGnqPayload + kClosingSuccess});
  // 0x87A8 selects the last row of each table: bits 8-10 hold 7 and bits 5-7 hold 5. Bit 3 is the
  // single request bit set, Disable XRGNQ. The payload 00 01 reads as 0x0100, which would show
  // swapped bytes as 0x0001.
  Cases.push_back({"GnqMajorVersion3DecodesBothTables", ZelAnalyzeGnqXrgnqHandlerInfo,
                   Block(0x97, 0x03, Hex("04 08 00 A8 87 00 01 08")), false, 0, true,
                   kGnqOpening +
                       "      Additional Information, Size 0x0008 bytes\n"
                       "      Offset      0x00, Identifier: 0x04, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0008 bytes, Valid\n"
                       "      Offset 0x03-0x04, Attribute: 0x87A8\n" +
                       kPerformed +
                       "                          Enable GNQ Requested? No\n"
                       "                         Disable GNQ Requested? No\n"
                       "                        Enable XRGNQ Requested? No\n"
                       "                       Disable XRGNQ Requested? Yes\n"
                       "                     Key Programming Requested? No\n"
                       "            GNQ/XRGNQ Task Initiation Status: Key Programming not supported\n"
                       "            GNQ/XRGNQ Task Completion Status: XRGNQ Disable error\n"
                       "      Offset 0x05-0x06, Max #of XRGNQ Keys Available: 0x0100\n"
                       "      Offset      0x07, Max #of Bits available for XRGNQ KeyID: 0x08\n" +
                       kClosingSuccess});
  // Length 6 fails but the payload is still shown; bytes 0x06-0x07 lie
  // beyond the end of the data and read as 0.
  Cases.push_back({"GnqLength6StillShowsPayload", ZelAnalyzeGnqXrgnqHandlerInfo,
                   Block(0x97, 0x02, Hex("04 06 00 15 80 34")), false, 0, false,
                   kGnqOpening +
                       "      Additional Information, Size 0x0006 bytes\n"
                       "      Offset      0x00, Identifier: 0x04, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0006 bytes, Not Valid -> ERROR\n"
                       "      Offset 0x03-0x04, Attribute: 0x8015\n"
                       "      Offset 0x05-0x06, Max #of XRGNQ Keys Available: 0x0034\n"
                       "      Offset      0x07, Max #of Bits available for XRGNQ KeyID: 0x00\n" +
                       kClosingError});
  // KRM.
  Cases.push_back({"KrmRequestReadBackBeforeReset", ZelAnalyzeKrmHandlerInfo,
                   Block(0x19, 0, Hex("06 05 00 01 80")), false, 0, true,
                   kKrmOpening + KrmHead("8001") +
                       "                  Additional Information Valid? Yes, Task not yet performed\n" +
                       kClosingSuccess});
  // 0xC001 has the valid bit 15, bit 14 that declares the completion code valid, and code 0 in
  // both status fields. Major is 0 here and the status lines still appear, so the version
  // condition of the GNQ record does not hold for KRM.
  Cases.push_back({"KrmProvisionedSuccessfully", ZelAnalyzeKrmHandlerInfo,
                   Block(0x99, 0, Hex("06 05 00 01 C0")), false, 0, true,
                   kKrmOpening + KrmHead("C001") + kPerformed + kKrmProvisionOnly + kKrmInitiated +
                       "                      KRM Task Completion Status: Task successful\n" +
                       kClosingSuccess});
  // The byte 0x41 adds bit 6 to the request bit, which puts 2 into bits 5-7: the third completion
  // row. An error reported in the record is a properly decoded record, so the result stays true.
  Cases.push_back(
      {"KrmProvisionError", ZelAnalyzeKrmHandlerInfo, Block(0x99, 0, Hex("06 05 00 41 C0")), false, 0, true,
       kKrmOpening + KrmHead("C041") + kPerformed + kKrmProvisionOnly + kKrmInitiated +
           "                      KRM Task Completion Status: KRM Provision error\n" + kClosingSuccess});
  // Bit 14 is clear, so the completion code is not looked up, although code 0 would otherwise read
  // "Task successful". The initiation status does not depend on that bit.
  Cases.push_back({"KrmCompletionNotDeclaredValid", ZelAnalyzeKrmHandlerInfo,
                   Block(0x99, 0, Hex("06 05 00 01 80")), false, 0, true,
                   kKrmOpening + KrmHead("8001") + kPerformed + kKrmProvisionOnly + kKrmInitiated +
                       "                      KRM Task Completion Status: Not Valid\n" + kClosingSuccess});
  // Bit 14 is set but bit 15 is clear: decoding stops at the validity line, without request or
  // status lines.
  Cases.push_back({"KrmValidBitClearIsAnError", ZelAnalyzeKrmHandlerInfo,
                   Block(0x99, 0, Hex("06 05 00 01 40")), false, 0, false,
                   kKrmOpening + KrmHead("4001") +
                       "                  Additional Information Valid? No -> ERROR\n" + kClosingError});
  // The Length is still checked after the Identifier has failed and Attribute is still printed
  // raw, but the validity line is missing, which separates this case from a clear bit 15.
  Cases.push_back({"KrmWrongIdentifierIsAnError", ZelAnalyzeKrmHandlerInfo,
                   Block(0x99, 0, Hex("04 05 00 01 C0")), false, 0, false,
                   kKrmOpening +
                       "      Additional Information, Size 0x0005 bytes\n"
                       "      Offset      0x00, Identifier: 0x04, Not Valid -> ERROR\n"
                       "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
                       "      Offset 0x03-0x04, Attribute: 0xC001\n" +
                       kClosingError});
  // QRN.
  Cases.push_back({"QrnUnknownInitiationCode", ZelAnalyzeQrnHandlerInfo,
                   Block(0x9A, 0, Hex("07 06 00 02 8C 00")), false, 0, true,
                   kQrnOpening + QrnHead("8C02") + kPerformed +
                       "                            QRN Enable Requested? No\n"
                       "                           QRN Disable Requested? Yes\n"
                       "               QRN Set #of Key ID Bits Requested? No\n"
                       "                      QRN Task Initiation Status: Unknown (Check ZEL Specification)\n"
                       "                      QRN Task Completion Status: Not Valid\n"
                       "      Offset      0x05, QRN #of Key ID Bits: 0x00\n" +
                       kClosingSuccess});
  // 0x11 sets bit 0, enable, and bit 4, set the number of Key ID bits, so two requests are
  // reported from one record. The payload byte 05 is the number asked for.
  Cases.push_back({"QrnEnableWithFiveKeyIdBits", ZelAnalyzeQrnHandlerInfo,
                   Block(0x9A, 0, Hex("07 06 00 11 C0 05")), false, 0, true,
                   kQrnOpening + QrnHead("C011") + kPerformed +
                       "                            QRN Enable Requested? Yes\n"
                       "                           QRN Disable Requested? No\n"
                       "               QRN Set #of Key ID Bits Requested? Yes\n"
                       "                      QRN Task Initiation Status: Task initiated\n"
                       "                      QRN Task Completion Status: Task successful\n"
                       "      Offset      0x05, QRN #of Key ID Bits: 0x05\n" +
                       kClosingSuccess});
  // Unlike the GNQ record of wrong Length, a QRN record that fails the check shows no payload
  // line, so the decoders must not be brought into line with each other without changing these
  // expectations.
  Cases.push_back({"QrnLength5ShowsNoPayload", ZelAnalyzeQrnHandlerInfo,
                   Block(0x9A, 0, Hex("07 05 00 11 C0")), false, 0, false,
                   kQrnOpening +
                       "      Additional Information, Size 0x0005 bytes\n"
                       "      Offset      0x00, Identifier: 0x07, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0005 bytes, Not Valid -> ERROR\n"
                       "      Offset 0x03-0x04, Attribute: 0xC011\n" +
                       kClosingError});
  // A Length that claims more than the block holds: the dump stops at the
  // block's end.
  Cases.push_back({"QrnOverlongLengthDumpStopsAtBlockEnd", ZelAnalyzeQrnHandlerInfo,
                   Block(0x9A, 0, Hex("07 40 00 11 C0 05")), true, 0, false,
                   kQrnOpening + "      Additional Information, Size 0x0040 bytes\n" + kDumpRule +
                       kDumpTitle + kDumpRule + "        0000    07  40  00  11  C0  05\n" + kDumpRule +
                       "      Offset      0x00, Identifier: 0x07, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0040 bytes, Not Valid -> ERROR\n"
                       "      Offset 0x03-0x04, Attribute: 0xC011\n" +
                       kClosingError});
  // The data ends inside the record: the record's head beyond it reads as 0.
  Cases.push_back({"KrmRecordCutByEndOfData", ZelAnalyzeKrmHandlerInfo, Block(0x99, 0, Hex("06 05 00 01 C0")),
                   false, 36, false,
                   kKrmOpening +
                       "      Additional Information, Size 0x0005 bytes\n"
                       "      Offset      0x00, Identifier: 0x06, Valid\n"
                       "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
                       "      Offset 0x03-0x04, Attribute: 0x0001\n"
                       "                  Additional Information Valid? No -> ERROR\n" +
                       kClosingError});
  return Cases;
}

// A new group of cases has to be added here to be run. Names must stay unique across the groups,
// since they all end up in one test suite.
std::vector<DecoderCase> AllCases() {
  std::vector<DecoderCase> Cases = FeatureDiscoveryCases();
  std::vector<DecoderCase> Handlers = HandlerCases();
  Cases.insert(Cases.end(), Handlers.begin(), Handlers.end());
  return Cases;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// DecoderCase. Without it a failure would print the parameter as raw bytes instead of its name.
void PrintTo(const DecoderCase &Case, std::ostream *Out) {
  *Out << Case.Name;
}

// Needs no fixture state: RunDecoder builds its buffer and capture anew for every case and clears
// the bounds afterwards.
class RecordDecoder : public ::testing::TestWithParam<DecoderCase> {};

// Three separate expectations without an early exit, so a failing case reports a wrong result and
// a wrong transcript together.
TEST_P(RecordDecoder, PrintsWholeTranscriptAndLogsTheSame) {
  const DecoderCase &Case = GetParam();
  Outcome Out = RunDecoder(Case.Decode, Case.Block, Case.Advanced, Case.DataSize);
  EXPECT_EQ(Case.Result, Out.Result);
  // The expected texts are written with \n while the console text carries CR LF, so the conversion
  // is applied to the expected side. The log is then compared with the console text as captured,
  // which demands the same line ends there too.
  EXPECT_EQ(Crlf(Case.Expected), Out.Console);
  EXPECT_EQ(Out.Console, Out.Log);
}

// The generator uses Name instead of an index as the suffix of each test, so adding a case in the
// middle does not rename the ones behind it.
INSTANTIATE_TEST_SUITE_P(Records, RecordDecoder, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<DecoderCase> &Info) { return Info.param.Name; });

// Every status table row, in order: code and text.
TEST(StatusTables, RowsAndTexts) {
  // Rows points at a table of the decoders, whose length cannot be read from the pointer, so Count
  // states it by hand. A row added to a table needs a higher Count and its text here.
  struct Table {
    const ZEL_STATUS_MESSAGE *Rows;
    size_t Count;
    std::vector<std::string> Texts;
  };
  // Initiation and completion tables alternate for GNQ/XRGNQ, KRM and QRN. The texts end in \n
  // because the message also closes its line in the transcript.
  const std::vector<Table> Tables = {
      {mGnqXrgnqInitiationStatusTable,
       8,
       {"Task initiated\n", "No task requested\n", "Invalid task\n", "GNQ not supported\n",
        "XRGNQ not supported\n", "GNQ already in requested state\n", "XRGNQ already in requested state\n",
        "Key Programming not supported\n"}},
      {mGnqXrgnqCompletionStatusTable,
       6,
       {"Task successful\n", "Task not initiated\n", "GNQ Enable error\n", "GNQ Disable error\n",
        "XRGNQ Enable error\n", "XRGNQ Disable error\n"}},
      {mKrmInitiationStatusTable,
       8,
       {"Task initiated\n", "No task requested\n", "Invalid task\n", "KRM not supported\n",
        "KRM not yet provisioned\n", "KRM already provisioned\n", "KRM already unprovisioned\n",
        "KRM already locked\n"}},
      {mKrmCompletionStatusTable,
       5,
       {"Task successful\n", "Task not initiated\n", "KRM Provision error\n", "KRM UnProvision error\n",
        "KRM Lock error\n"}},
      {mQrnInitiationStatusTable,
       11,
       {"Task initiated\n", "No task requested\n", "Invalid task\n", "Task not supported\n",
        "QRN not supported\n", "Invalid Key ID Bits for QRN\n",
        "Set Key ID Bits not allowed (QRN not enabled)\n", "QRN already enabled\n",
        "QRN already enabled and Key ID Bits same\n", "QRN already disabled\n", "QRN Key ID Bits same\n"}},
      {mQrnCompletionStatusTable,
       5,
       {"Task successful\n", "Task not initiated\n", "QRN Enable error\n", "QRN Disable error\n",
        "QRN Set Key ID Bits error\n"}},
  };
  for (size_t T = 0; T < Tables.size(); T++) {
    // Stops the test on a mismatch, since the loop below uses Count to index Texts and would
    // otherwise read past its end.
    ASSERT_EQ(Tables[T].Count, Tables[T].Texts.size());
    for (size_t Row = 0; Row < Tables[T].Count; Row++) {
      // All rows share the two expectations below, so the trace is what tells which one failed;
      // "table 2 row 4" is the fifth KRM initiation row.
      SCOPED_TRACE("table " + std::to_string(T) + " row " + std::to_string(Row));
      // The code must equal the row's index, with no gaps and no reordering. Code 6 in the six-row
      // GNQ completion table is therefore the first one without a row.
      EXPECT_EQ(Row, Tables[T].Rows[Row].Code);
      EXPECT_EQ(Tables[T].Texts[Row], std::string(Tables[T].Rows[Row].Message));
    }
  }
}

} // namespace

// Whole ZelConfig runs through the shell: console transcripts, the log file
// on the medium, the request variable before and after, the pool buffers and
// the number of service calls, including every failure of the variable,
// pool and file services.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Harness.h"
#include "Transcripts.h"
#include "ZelShellCommands.h"

namespace {

using zeltest::Crlf;
using zeltest::Hex;

// --- Blocks ------------------------------------------------------------------

// Sets the checksum byte so that the Total Length bytes sum to 0.
std::vector<uint8_t> WithChecksum(std::vector<uint8_t> Block) {
  // Cleared first so that a value already in the checksum byte does not enter the sum.
  Block[9] = 0;
  unsigned Sum = 0;
  // The length is stored low byte first: 25 00 gives 0x0025, or 37 bytes. Bytes beyond it do not
  // count, and the loop also stops at the end of a shorter block.
  size_t Length = Block[4] | (Block[5] << 8);
  for (size_t Index = 0; Index < Length && Index < Block.size(); Index++) {
    Sum += Block[Index];
  }
  // For kKrmPerformed the bytes add up to 0x309, so the checksum is 0x100 - 0x09 = 0xF7, the value
  // the analysis prints. A low byte of 0 gives 0x100, which the cast turns back into 0.
  Block[9] = static_cast<uint8_t>(0x100 - (Sum & 0xFF));
  return Block;
}

// Task 0x19 (KRM provision) as the firmware leaves it once performed:
// Status 0, KRM supported and enabled, initiated and completed.
const std::vector<uint8_t> kKrmPerformed = WithChecksum(
    Hex("50 58 4F 24 25 00 20 00 02 00 99 00 00 00 00 20 00 20 00 00 00 00 02 00 00 00 00 00 00 00 "
        "00 00 06 05 00 01 C0"));
// Task 0x03 performed with Status 0 and nothing else changed.
const std::vector<uint8_t> kTask3Performed =
    Hex("50 58 4F 24 20 00 20 00 02 20 83 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
// The requests that forming writes.
const std::vector<uint8_t> kTask3Request =
    Hex("24 4F 58 50 20 00 20 00 02 A1 03 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
// A 32-byte header and a 5-byte record, 0x25 in all. Compared with kKrmPerformed, the signature
// bytes run the other way, the task byte lacks bit 7 (19, not 99), the status is FF instead of 00,
// and the record's last byte is 80 instead of C0.
const std::vector<uint8_t> kKrmProvisionRequest =
    Hex("24 4F 58 50 25 00 20 00 02 FA 19 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "06 05 00 01 80");

// --- Transcript pieces (LF line ends) ----------------------------------------------

using zeltest::kBanner;

using zeltest::kFormTask3;
using zeltest::kInitiateDiscovery;
using zeltest::kInitiateTask3;
using zeltest::kNoReset;
using zeltest::kReset;
using zeltest::kSize;
using zeltest::WriteToVariable;

// Block name of a -s run's read step, which goes on to the analysis; kReadName below is its
// counterpart for -t.
const std::string kAnalyzeName = "INFO: Read ZEL NV Storage and Analyze ZEL Task Status";
const std::string kReadName = "INFO: Read ZEL NV Storage";
// Follows every failed read in these transcripts, whatever the status was, and stands between the
// inner and the outer closing line.
const std::string kInBand = "      WARNING: ZEL In-Band support may not be available\n";

// Sizes are printed with at least eight upper-case digits: 37 becomes 0x00000025.
std::string Hex8(size_t Value) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%08zX", Value);
  return Text;
}

// The hex dump table of Data.
std::string Dump(const std::vector<uint8_t> &Data) {
  const std::string Rule = "        " + std::string(70, '-') + "\n";
  std::string Out =
      Rule + "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n" + Rule;
  // One row for each 16 bytes. The 37 bytes of kKrmPerformed give rows 0000, 0010 and 0020, the
  // last with five bytes and no padding after them. Empty data would leave only the heading
  // between its rules.
  for (size_t Offset = 0; Offset < Data.size(); Offset += 16) {
    char Text[32];
    std::snprintf(Text, sizeof(Text), "        %04zX  ", Offset);
    Out += Text;
    for (size_t Index = Offset; Index < Data.size() && Index < Offset + 16; Index++) {
      std::snprintf(Text, sizeof(Text), "  %02X", Data[Index]);
      Out += Text;
    }
    Out += "\n";
  }
  return Out + Rule;
}

// The size appears twice, once when the read succeeds and once in the closing line. With -a the
// dump of the bytes goes between the two.
std::string ReadOk(const std::vector<uint8_t> &Data, bool Advanced = false) {
  return "INFO: Read ZEL Data from EFI Variable {\n"
         "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
         "      EFI Variable Read Success: ZEL Data Size = " +
         Hex8(Data.size()) + " bytes\n" + (Advanced ? Dump(Data) : "") +
         "INFO: Read ZEL Data from EFI Variable } Success, Data Size " + Hex8(Data.size()) + " bytes\n";
}

// The closing line reports 0 bytes even when the buffer was too small, although GetVariable then
// hands back the size it needs. Only that case adds the hint about the buffer.
std::string ReadFailed(const std::string &Status, bool TooSmall = false) {
  return "INFO: Read ZEL Data from EFI Variable {\n"
         "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
         "      ERROR: EFI Variable read error, EFI Status " +
         Status + (TooSmall ? " -> Buffer too small => Increase buffer size" : "") +
         "\n"
         "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n";
}

// The read flow of -t: the read alone.
std::string TaskRead(const std::vector<uint8_t> &Stored) {
  // No analysis follows here, so a -t run accepts any stored bytes that fit the buffer, whether or
  // not they form a valid block.
  return kReadName + " {\n" + ReadOk(Stored) + kReadName + " } Success\n";
}
std::string TaskReadFailed(const std::string &Status) {
  return kReadName + " {\n" + ReadFailed(Status) + kInBand + kReadName + " } ERROR\n";
}
// Differs from the failed read of a -t run only in the block name; a failed read is not followed
// by any analysis text.
std::string StatusReadFailed(const std::string &Status, bool TooSmall = false) {
  return kAnalyzeName + " {\n" + ReadFailed(Status, TooSmall) + kInBand + kAnalyzeName + " } ERROR\n";
}

// The analysis of kKrmPerformed (possibly padded to DataSize bytes).
std::string AnalyzeKrm(const std::vector<uint8_t> &Data, bool Advanced) {
  // Header and record are cut from the unpadded block, at byte 32. Padding in Data thus changes
  // the reported size and the first dump only, while the total length stays 0x0025.
  std::vector<uint8_t> Header(kKrmPerformed.begin(), kKrmPerformed.begin() + 32);
  std::vector<uint8_t> Record(kKrmPerformed.begin() + 32, kKrmPerformed.end());
  // Fields are stored low byte first: 50 58 4F 24 reads as 0x244F5850, 00 20 as 0x2000 and 01 C0
  // as 0xC001. In the task byte 0x99, bit 7 means performed and the rest is task 0x19.
  return "      Analyze EFI Storage data ->\n"
         "INFO: Analyze ZEL Data {\n"
         "      ZEL Data, Size " +
         Hex8(Data.size()) + " bytes\n" + (Advanced ? Dump(Data) : "") +
         "INFO: Validate ZEL Header {\n"
         "      ZEL Header, Size 0x00000020 bytes\n" +
         (Advanced ? Dump(Header) : "") +
         "      Offset 0x00-0x03, Signature: 0x244F5850, Valid\n"
         "      Offset 0x04-0x05, Total Length: 0x0025 bytes, Valid\n"
         "      Offset 0x06-0x07, Header Length: 0x0020 bytes, Valid\n"
         "      Offset      0x08, Version: 0x02, Valid\n"
         "      Offset      0x09, Checksum: 0xF7, Valid\n"
         "      Offset      0x0A, Task: 0x99, Task# 0x19, Valid, Task performed\n"
         "      Offset      0x0B, Status: 0x00, Success\n"
         "      Offset 0x0C-0x0D, Reserved: 0x0000\n"
         "      Offset 0x0E-0x0F, Feature Supported: 0x2000\n"
         "      Offset 0x10-0x11, Feature   Enabled: 0x2000\n"
         "                        VBH: Not Supported, Not Enabled\n"
         "                       dTPM: Not Supported, Not Enabled\n"
         "                       fTPM: Not Supported, Not Enabled\n"
         "                        QRN: Not Supported, Not Enabled\n"
         "                        BQA: Not Supported, Not Enabled\n"
         "                        KRM: Supported, Enabled\n"
         "                      XRGNQ: Not Supported, Not Enabled\n"
         "                        GNQ: Not Supported, Not Enabled\n"
         "      Offset 0x12-0x15, State: 0x00000000\n"
         "      Offset      0x16, Implementation Major Version: 0x02\n"
         "      Offset      0x17, Implementation Minor Version: 0x00\n"
         "      Offset 0x18-0x19, TPM Usage: 0x0000\n"
         "      Offset 0x1A-0x1F, Reserved: 0x000000000000\n"
         "INFO: Validate ZEL Header } Success\n"
         "INFO: Validate all additional information beyond ZEL Header {\n"
         "      Additional Info# 0x00: ID 0x06, Length 0x0005 bytes\n"
         "INFO: Validate all additional information beyond ZEL Header } Success\n"
         "INFO: Locate Additional Information { ID 0x06\n" +
         (Advanced ? "    Additional Info# 0x00: Identifier 0x06, Length 0x0005 bytes\n" : "") +
         "INFO: Locate Additional Information } Success, Found\n"
         "INFO: Validate/Analyze Task Additional Information { ID 0x06\n"
         "INFO: Analyze Additional Information { KRM Handler Task# 0x19\n"
         "      Additional Information, Size 0x0005 bytes\n" +
         (Advanced ? Dump(Record) : "") +
         "      Offset      0x00, Identifier: 0x06, Valid\n"
         "      Offset 0x01-0x02, Length: 0x0005 bytes, Valid\n"
         "      Offset 0x03-0x04, Attribute: 0xC001\n"
         "                  Additional Information Valid? Yes, Task performed\n"
         "                         KRM Provision Requested? Yes\n"
         "                       KRM UnProvision Requested? No\n"
         "                              KRM Lock Requested? No\n"
         "                      KRM Task Initiation Status: Task initiated\n"
         "                      KRM Task Completion Status: Task successful\n"
         "INFO: Analyze Additional Information } Success\n"
         "INFO: Validate/Analyze Task Additional Information } Success\n"
         "INFO: Analyze ZEL Data } Success\n";
}

// A successful read with its analysis inside the outer block. Advanced has to reach both parts,
// because -a adds dumps to each of them.
std::string StatusRead(const std::vector<uint8_t> &Data, bool Advanced = false) {
  return kAnalyzeName + " {\n" + ReadOk(Data, Advanced) + AnalyzeKrm(Data, Advanced) + kAnalyzeName +
         " } Success\n";
}

// The announced size 0x25 is the 0x20-byte header plus the 5-byte KRM record. The nesting shows
// the order of work: find the size, form the header, form the record, and only then write.
const std::string kInitiateKrmProvision =
    "INFO: Initiate ZEL Task { Task# 0x19\n"
    "INFO: Form ZEL Task Data { Task# 0x19\n"
    "INFO: Find ZEL Task Data Size { Task# 0x19\n"
    "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000025 bytes\n"
    "INFO: Form ZEL Header { Task# 0x19\n"
    "INFO: Form ZEL Header } Success\n"
    "INFO: Form Additional Information { KRM Handler Task# 0x19\n"
    "INFO: Form Additional Information } Success\n"
    "      ZEL Task Data Formed: Size 0x0025 bytes\n"
    "INFO: Form ZEL Task Data } Success, Data Size 0x00000025 bytes\n" +
    WriteToVariable("0x00000025") + "INFO: Initiate ZEL Task } Success\n";

// Console text only, since without a log file there is nothing else to hold it. It takes the place
// of the Closing line.
const std::string kNotGenerated = "\nINFO: Log File -> Not generated\n";

// Printed before the log takes any text, so it is expected on the console and not in the file.
std::string Opened(const std::string &Name) {
  return "INFO: Log Filename -> " + Name + "\n";
}
// Part of the logged body: the line is written before the file is closed, so a complete log names
// itself at its end.
std::string Closing(const std::string &Name) {
  return "\nINFO: Log File -> " + Name + "\n";
}
// Opens the log file and is not shown on the console. Note the space between the command line and
// the line ends.
std::string Echo(const std::string &CommandLine) {
  return "\nCommand Line> " + CommandLine + " \n\n";
}

// --- Fixture -----------------------------------------------------------------------

class EndToEnd : public ::testing::Test {
protected:
  // A fault text that does not parse fails the test here with the parser's message, and no fault
  // is added. The assertion macro returns without a value, so this helper has to be void.
  void AddFault(const std::string &FaultText) {
    std::string Error;
    auto F = host::ParseFault(FaultText, &Error);
    ASSERT_TRUE(F.has_value()) << Error;
    H.Plat.AddFault(*F);
  }

  // Tests go through this method and not through H.Run, because Calls and ExpectBuffersWiped
  // measure from the state recorded here. That keeps several runs on one harness apart.
  host::RunOutcome Run(const std::string &CommandLine) {
    H.Plat.ResetCallCounts();
    // The platform's list of freed blocks keeps growing over the runs, so the position where this
    // run starts has to be remembered.
    FreedBefore = H.Plat.FreedBlocks().size();
    return H.Run(CommandLine);
  }

  // A run that made its log file Name in the current directory: the console
  // shows the name first and then Body, which the log file holds exactly,
  // after the echo of the command line.
  void ExpectLoggedRun(const std::string &CommandLine, const std::string &Name, const std::string &Body) {
    EXPECT_EQ(Crlf(Opened(Name) + Body), H.Console());
    // Comparing the whole list also rules out a second file left beside the log.
    EXPECT_EQ(std::vector<std::string>{Name}, H.Files());
    EXPECT_EQ(Crlf(Echo(CommandLine) + Body), H.ReadFile(Name));
  }

  // Both pool blocks of a storage run (the log buffer and the twice 4096
  // bytes of the run's buffer) were wiped before they were freed.
  void ExpectBuffersWiped(size_t Count = 2) {
    const auto &Freed = H.Plat.FreedBlocks();
    // An assertion and not an expectation: with a different number of blocks, the sizes and their
    // order below would mean nothing.
    ASSERT_EQ(FreedBefore + Count, Freed.size());
    std::vector<size_t> Sizes;
    for (size_t Index = FreedBefore; Index < Freed.size(); Index++) {
      EXPECT_TRUE(Freed[Index].WasZero) << "block of " << Freed[Index].Size << " bytes";
      Sizes.push_back(Freed[Index].Size);
    }
    // Listed in the order of freeing: the log buffer goes first, then the run's buffer. Cutting
    // the list to Count leaves the log buffer alone for Count 1, the case of a help run.
    std::vector<size_t> Expected = {ZEL_LOG_BUFFER_SIZE, 2 * ZEL_MAX_DATA_SIZE_PER_STORAGE};
    Expected.resize(Count);
    EXPECT_EQ(Expected, Sizes);
    EXPECT_EQ(0u, H.Plat.LiveBlockCount());
    EXPECT_EQ(0u, H.Plat.OpenFileCount());
  }

  // Counts since the last Run, which clears them. Calls made by the test itself while it sets up a
  // variable are therefore not included.
  unsigned Calls(host::Service S) const { return H.Plat.CallCount(S); }

  // GoogleTest builds a new fixture for each test, so the variable, the faults and the files do
  // not carry over from one test to the next. Within a test they do.
  zeltest::Harness H;
  size_t FreedBefore = 0;
};

// --- Task runs -----------------------------------------------------------------------

TEST_F(EndToEnd, Task3WithoutResetReplacesTheStoredBlockWithTheRequest) {
  // The stored block is longer than the request, 37 bytes against 32, so bytes left over from the
  // read would show up in the variable.
  H.SetVar(kKrmPerformed);
  auto Outcome = Run("ZelConfig -t 3 -n");
  EXPECT_FALSE(Outcome.Reset);
  EXPECT_EQ(0u, Outcome.Status);
  ExpectLoggedRun("ZelConfig -t 3 -n", "ZelConfig-t-n-20201210-153045.Log",
                  kBanner + kSize + TaskRead(kKrmPerformed) + kInitiateTask3 + kNoReset +
                      Closing("ZelConfig-t-n-20201210-153045.Log"));
  // Exactly the 32 formed bytes: what the 37-byte read left behind them in
  // the buffer is not written.
  EXPECT_EQ(kTask3Request, H.Var());
  EXPECT_EQ(1u, Calls(host::Service::SetVariable));
  ExpectBuffersWiped();
}

TEST_F(EndToEnd, KrmProvisionWithoutResetMakesTheExpectedServiceCalls) {
  H.SetVar(kTask3Performed);
  auto Outcome = Run("ZelConfig -t 19 -p 1 -n");
  EXPECT_FALSE(Outcome.Reset);
  ExpectLoggedRun("ZelConfig -t 19 -p 1 -n", "ZelConfig-t-p-n-20201210-153045.Log",
                  kBanner + kSize + TaskRead(kTask3Performed) + kInitiateKrmProvision + kNoReset +
                      Closing("ZelConfig-t-p-n-20201210-153045.Log"));
  EXPECT_EQ(kKrmProvisionRequest, H.Var());
  // 7 combines the non-volatile (1), boot service (2) and runtime access (4) attributes, so the
  // request outlasts the reset that is needed to carry it out.
  EXPECT_EQ(7u, H.Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid)->Attributes);
  EXPECT_EQ(1u, Calls(host::Service::GetVariable));
  EXPECT_EQ(1u, Calls(host::Service::SetVariable));
  // The two blocks are the log buffer and the run's buffer. Forming the request takes no memory of
  // its own.
  EXPECT_EQ(2u, Calls(host::Service::AllocatePool));
  EXPECT_EQ(2u, Calls(host::Service::FreePool));
  // The log is collected in its buffer and this short one fits, so the file is written once, when
  // the log is closed.
  EXPECT_EQ(1u, Calls(host::Service::WriteFile));
  ExpectBuffersWiped();
}

TEST_F(EndToEnd, Task3ResetsAfterTheLogIsCompleteOnDisk) {
  H.SetVar(kTask3Performed);
  auto Outcome = Run("ZelConfig -t 3");
  EXPECT_TRUE(Outcome.Reset);
  EXPECT_EQ(1u, Calls(host::Service::ResetSystem));
  // The file already ends with its closing line although the run ended in a reset. Nothing can be
  // added afterwards, so the log must be written and closed before ResetSystem is called.
  ExpectLoggedRun("ZelConfig -t 3", "ZelConfig-t-20201210-153045.Log",
                  kBanner + kSize + TaskRead(kTask3Performed) + kInitiateTask3 + kReset +
                      Closing("ZelConfig-t-20201210-153045.Log"));
  EXPECT_EQ(kTask3Request, H.Var());
  ExpectBuffersWiped();
}

TEST_F(EndToEnd, FormingHasTheWholeBufferWhateverTheReadReturned) {
  // The stored block is 32 bytes; the 68-byte request is still formed.
  H.SetVar(kTask3Performed);
  Run("ZelConfig -t 1 -n");
  ExpectLoggedRun("ZelConfig -t 1 -n", "ZelConfig-t-n-20201210-153045.Log",
                  kBanner + kSize + TaskRead(kTask3Performed) + kInitiateDiscovery + kNoReset +
                      Closing("ZelConfig-t-n-20201210-153045.Log"));
  ASSERT_TRUE(H.Var().has_value());
  EXPECT_EQ(68u, H.Var()->size());
}

// A failed read ends the task: the request is not formed, no variable is created, and there is no
// reset, which would have nothing to carry out.
TEST_F(EndToEnd, TaskWithTheVariableAbsentWritesNothingAndDoesNotReset) {
  auto Outcome = Run("ZelConfig -t 1");
  EXPECT_FALSE(Outcome.Reset);
  ExpectLoggedRun("ZelConfig -t 1", "ZelConfig-t-20201210-153045.Log",
                  kBanner + kSize + TaskReadFailed("0x0000000E") +
                      Closing("ZelConfig-t-20201210-153045.Log"));
  EXPECT_EQ(std::nullopt, H.Var());
  EXPECT_EQ(0u, Calls(host::Service::SetVariable));
  EXPECT_EQ(0u, Calls(host::Service::ResetSystem));
  ExpectBuffersWiped();
}

// Support is checked when the size of the request is looked up, after the variable has been read.
// The error then passes up through each enclosing step, and the stored block stays as it was.
TEST_F(EndToEnd, UnsupportedTaskWritesNothing) {
  H.SetVar(kTask3Performed);
  auto Outcome = Run("ZelConfig -t 18");
  EXPECT_FALSE(Outcome.Reset);
  ExpectLoggedRun("ZelConfig -t 18", "ZelConfig-t-20201210-153045.Log",
                  kBanner + kSize + TaskRead(kTask3Performed) +
                      "INFO: Initiate ZEL Task { Task# 0x18\n"
                      "INFO: Form ZEL Task Data { Task# 0x18\n"
                      "INFO: Find ZEL Task Data Size { Task# 0x18\n"
                      "      ERROR: Requested ZEL Task not supported\n"
                      "INFO: Find ZEL Task Data Size } ERROR, Data Size 0x00000000 bytes\n"
                      "INFO: Form ZEL Task Data } ERROR, Data Size 0x00000000 bytes\n"
                      "INFO: Initiate ZEL Task } ERROR\n" +
                      Closing("ZelConfig-t-20201210-153045.Log"));
  EXPECT_EQ(kTask3Performed, H.Var());
  EXPECT_EQ(0u, Calls(host::Service::SetVariable));
}

// --- Status runs ---------------------------------------------------------------------

TEST_F(EndToEnd, StatusWithTheVariableAbsent) {
  Run("ZelConfig -s");
  ExpectLoggedRun("ZelConfig -s", "ZelConfig-s-20201210-153045.Log",
                  kBanner + kSize + StatusReadFailed("0x0000000E") +
                      Closing("ZelConfig-s-20201210-153045.Log"));
  // Reading status must not create the variable as a side effect.
  EXPECT_EQ(std::nullopt, H.Var());
  ExpectBuffersWiped();
}

TEST_F(EndToEnd, StatusOfAPerformedBlockMakesTheExpectedServiceCalls) {
  H.SetVar(kKrmPerformed);
  Run("ZelConfig -s");
  ExpectLoggedRun("ZelConfig -s", "ZelConfig-s-20201210-153045.Log",
                  kBanner + kSize + StatusRead(kKrmPerformed) + Closing("ZelConfig-s-20201210-153045.Log"));
  EXPECT_EQ(kKrmPerformed, H.Var());
  EXPECT_EQ(1u, Calls(host::Service::GetVariable));
  // A status run only reads; the block comes out exactly as it was stored.
  EXPECT_EQ(0u, Calls(host::Service::SetVariable));
  EXPECT_EQ(2u, Calls(host::Service::AllocatePool));
  EXPECT_EQ(2u, Calls(host::Service::FreePool));
  EXPECT_EQ(1u, Calls(host::Service::WriteFile));
  ExpectBuffersWiped();
}

// The -a switch adds four dumps to the same transcript: the data as read, the data as analyzed,
// the header and the record.
TEST_F(EndToEnd, StatusAdvancedShowsTheDumps) {
  H.SetVar(kKrmPerformed);
  Run("ZelConfig -s -a");
  ExpectLoggedRun("ZelConfig -s -a", "ZelConfig-s-a-20201210-153045.Log",
                  kBanner + kSize + StatusRead(kKrmPerformed, true) +
                      Closing("ZelConfig-s-a-20201210-153045.Log"));
}

TEST_F(EndToEnd, LogLargerThanTheBufferIsWrittenInPiecesWithTheSameContent) {
  // The whole 4096 bytes are read and dumped twice: some 40 KB of log.
  std::vector<uint8_t> Data = kKrmPerformed;
  // The padding lies beyond the block's own total length of 37, so the checksum still holds and
  // the analysis still succeeds. 4096 bytes is also the largest variable the read accepts.
  Data.resize(4096, 0);
  H.SetVar(Data);
  Run("ZelConfig -s -a");
  const std::string Name = "ZelConfig-s-a-20201210-153045.Log";
  ExpectLoggedRun("ZelConfig -s -a", Name, kBanner + kSize + StatusRead(Data, true) + Closing(Name));
  size_t LogSize = H.ReadFile(Name)->size();
  // Makes sure the log really overflows its buffer; otherwise the bounds on the number of writes
  // below would prove nothing.
  ASSERT_GT(LogSize, 2u * ZEL_LOG_BUFFER_SIZE);
  // Each write but the last holds a full buffer less at most one text.
  unsigned Writes = Calls(host::Service::WriteFile);
  // Lower bound: the log size divided by the buffer size, rounded up, because one write cannot
  // carry more than a full buffer.
  EXPECT_GE(Writes, (LogSize + ZEL_LOG_BUFFER_SIZE - 1) / ZEL_LOG_BUFFER_SIZE);
  // Upper bound: the buffer is emptied only when the next text no longer fits, so each write
  // before the last carries at least the buffer size less one text. The 1 allows for the last,
  // shorter write.
  EXPECT_LE(Writes, LogSize / (ZEL_LOG_BUFFER_SIZE - ZEL_LOG_STRING_CAPACITY) + 1);
  ExpectBuffersWiped();
}

// --- Help ---------------------------------------------------------------------------

TEST_F(EndToEnd, HelpLogHoldsUsageAndPagesButNoPrompts) {
  // The directory named by -z is made beforehand; the test does not expect the run to create it.
  std::filesystem::create_directories(H.Root + "/logs");
  Run("ZelConfig -h -z fs0:\\logs");
  const std::string Name = "fs0:\\logs\\ZelConfig-h-z-20201210-153045.Log";
  std::string Console = H.Console();
  // What the console shows besides the log: the name line and, before each
  // of the five pages, the prompt, its countdown and two line breaks.
  std::string Prompt = "\r\nACTION: Press any key to Continue....";
  // The countdown redraws one character in place: a backspace and a digit, ten times from 9 down
  // to 0. No key is scripted, so each prompt runs its full length.
  for (char Digit = '9'; Digit >= '0'; Digit--) {
    Prompt += std::string("\b") + Digit;
  }
  Prompt += "\r\n\r\n";
  std::string Logged = Console;
  // Must hold before the erase below, which removes that many characters from the front without
  // looking at them.
  ASSERT_EQ(0u, Logged.find(Crlf(Opened(Name))));
  Logged.erase(0, Crlf(Opened(Name)).size());
  unsigned Prompts = 0;
  // Takes the prompts out one by one and counts them. What remains has to equal the log after its
  // echo, which shows that the prompts alone were kept from the file.
  for (size_t At = Logged.find(Prompt); At != std::string::npos; At = Logged.find(Prompt)) {
    Logged.erase(At, Prompt.size());
    Prompts++;
  }
  EXPECT_EQ(5u, Prompts);
  // The same file under its host name: fs0: is the harness root, and the backslashes become
  // slashes.
  EXPECT_EQ(Crlf(Echo("ZelConfig -h -z fs0:\\logs")) + Logged,
            H.ReadFile("logs/ZelConfig-h-z-20201210-153045.Log"));
  EXPECT_EQ(0u, Logged.find(Crlf(kBanner + "ZelConfig [-h] [-s] [-t <Task>] [-p <Info>] [-e <Data>]\n")));
  EXPECT_NE(std::string::npos,
            Logged.find(Crlf("    03    Key ID Bits  Set #of Key ID Bits and Enable QRN")));
  // The last match has to start exactly its own length before the end, so nothing may follow the
  // closing line.
  EXPECT_EQ(Logged.size() - Crlf(Closing(Name)).size(), Logged.rfind(Crlf(Closing(Name))));

  EXPECT_EQ(0u, Calls(host::Service::GetVariable));
  EXPECT_EQ(0u, Calls(host::Service::SetVariable));
  // Help needs the log buffer only. The run's buffer belongs to the runs that use the variable,
  // hence the count of 1 given to the wipe check below.
  EXPECT_EQ(1u, Calls(host::Service::AllocatePool));
  EXPECT_EQ(1u, Calls(host::Service::FreePool));
  EXPECT_EQ(1u, Calls(host::Service::WriteFile));
  ExpectBuffersWiped(1);
}

TEST_F(EndToEnd, CommandLineWithAMessageMakesNoLog) {
  Run("ZelConfig");
  std::string Console = H.Console();
  EXPECT_EQ(0u, Console.find(Crlf(kBanner + "ERROR: No parameter specified\n")));
  // Checks the end of the console text: the last match must start its own length before the end.
  EXPECT_EQ(Console.size() - Crlf(kNotGenerated).size(), Console.rfind(Crlf(kNotGenerated)));
  EXPECT_EQ(std::vector<std::string>{}, H.Files());
  EXPECT_EQ(0u, Calls(host::Service::AllocatePool));
  EXPECT_EQ(0u, Calls(host::Service::CreateFile));
}

// --- Names ---------------------------------------------------------------------------

struct NameRun {
  const char *CommandLine;
  const char *Time;  // nullptr = the clock fails
  std::string Shown; // the name handed to the shell
  std::string File;  // where it lands below fs0:'s root
};

TEST_F(EndToEnd, LogNameFollowsDirectorySwitchesAndClock) {
  // The rows show that a separator ending the directory is not doubled, that forward slashes stay
  // as typed, and that switches keep their letter case and order. If the clock fails or gives
  // month 00 or second 60, the name has no stamp.
  const NameRun Runs[] = {
      {"ZelConfig -s", "2020-12-10T15:30:45", "ZelConfig-s-20201210-153045.Log",
       "ZelConfig-s-20201210-153045.Log"},
      {"ZelConfig -s -z fs0:\\logs", "2020-12-10T15:30:45", "fs0:\\logs\\ZelConfig-s-z-20201210-153045.Log",
       "logs/ZelConfig-s-z-20201210-153045.Log"},
      {"ZelConfig -s -z fs0:\\logs\\", "2020-12-10T15:30:45", "fs0:\\logs\\ZelConfig-s-z-20201210-153045.Log",
       "logs/ZelConfig-s-z-20201210-153045.Log"},
      {"ZelConfig -s -z fs0:/logs/", "2020-12-10T15:30:45", "fs0:/logs/ZelConfig-s-z-20201210-153045.Log",
       "logs/ZelConfig-s-z-20201210-153045.Log"},
      {"ZelConfig -S -z fs0:\\logs", "2020-12-10T15:30:45", "fs0:\\logs\\ZelConfig-S-z-20201210-153045.Log",
       "logs/ZelConfig-S-z-20201210-153045.Log"},
      {"ZelConfig -z fs0:\\logs -S", "2020-12-10T15:30:45", "fs0:\\logs\\ZelConfig-z-S-20201210-153045.Log",
       "logs/ZelConfig-z-S-20201210-153045.Log"},
      {"ZelConfig -s", nullptr, "ZelConfig-s.Log", "ZelConfig-s.Log"},
      {"ZelConfig -s", "2020-00-10T15:30:45", "ZelConfig-s.Log", "ZelConfig-s.Log"},
      {"ZelConfig -s", "2020-12-10T15:30:60", "ZelConfig-s.Log", "ZelConfig-s.Log"},
  };
  for (const NameRun &R : Runs) {
    SCOPED_TRACE(std::string(R.CommandLine) + " at " + (R.Time ? R.Time : "no time"));
    // Several rows give the same name, so the log of the previous row has to go; otherwise it
    // could pass for this row's file.
    std::filesystem::remove_all(H.Root);
    std::filesystem::create_directories(H.Root + "/logs");
    if (R.Time == nullptr) {
      H.Plat.SetTimeMode(host::TimeMode::Fail);
    } else {
      // The platform has to accept the impossible times as well, because they are meant to reach
      // the run and be turned down there.
      ASSERT_TRUE(H.Plat.SetFixedTime(R.Time));
    }
    Run(R.CommandLine);
    // No variable is stored in this test, so each run reports a failed read. The name is what
    // matters, and the body stays the same but for its closing line.
    std::string Body = kBanner + kSize + StatusReadFailed("0x0000000E") + Closing(R.Shown);
    EXPECT_EQ(Crlf(Opened(R.Shown) + Body), H.Console());
    EXPECT_EQ(Crlf(Echo(R.CommandLine) + Body), H.ReadFile(R.File));
  }
}

TEST_F(EndToEnd, ExistingLongerLogOfTheSameNameIsReplaced) {
  const std::string Name = "ZelConfig-s-20201210-153045.Log";
  {
    // The inner block closes the stream, so the old bytes are on disk before the run starts.
    std::ofstream Old(H.Root + "/" + Name, std::ios::binary);
    // Much longer than the new log: if the file were only overwritten from its start, the
    // remaining X characters would fail the exact comparison.
    Old << std::string(20000, 'X');
  }
  Run("ZelConfig -s");
  ExpectLoggedRun("ZelConfig -s", Name, kBanner + kSize + StatusReadFailed("0x0000000E") + Closing(Name));
}

// --- Failures ------------------------------------------------------------------------

enum class FileAfter {
  Whole,  // the echo and the logged body
  Absent, // no log file
  Empty,  // created, nothing written
  HalfOf, // the first half of the whole log (a short write)
};

// One run with its injected faults. The console text is split in three, because messages from
// before the log is open or after it is closed cannot be in the file; only Body is compared with
// both.
struct FailureRun {
  const char *What;
  const char *CommandLine;
  // An empty optional means no variable at all, which differs from a variable without data.
  std::optional<std::vector<uint8_t>> Stored;
  std::vector<const char *> Faults;
  std::string Before; // console only, before the logged body
  std::string Body;   // console and log
  std::string After;  // console only, after the logged body
  FileAfter File;
  std::optional<std::vector<uint8_t>> VariableAfter;
  bool Reset;
};

// Goes through the service failures one at a time, and once with two together. A failure skips
// only what depends on it: without a log the status is still analyzed, and a failed free does not
// hold back the reset.
TEST_F(EndToEnd, EachServiceFailureIsReportedAndTheRunGoesOn) {
  const std::string Name = "ZelConfig-s-20201210-153045.Log";
  const std::string TaskName = "ZelConfig-t-n-20201210-153045.Log";
  const std::string ResetName = "ZelConfig-t-20201210-153045.Log";
  const std::string Performed = kBanner + kSize + StatusRead(kKrmPerformed);
  // Write, flush and close fail only while the log is being finished, so this warning can appear
  // on the console alone, after the closing line.
  const std::string Corrupted = "WARNING: Log File may be corrupted\n";
  // One byte more than the 4096 the read offers, the smallest size that gives
  // EFI_BUFFER_TOO_SMALL.
  std::vector<uint8_t> TooLarge(4097, 0);
  // In the pool faults, #1 is the log buffer and #2 the run's buffer, for allocating and freeing
  // alike. Rows without a log leave Closing out of Body and put the "Not generated" line in After.
  const FailureRun Runs[] = {
      // Variable read and write.
      {"read error",
       "ZelConfig -s",
       kKrmPerformed,
       {"GetVariable=EFI_DEVICE_ERROR"},
       Opened(Name),
       kBanner + kSize + StatusReadFailed("0x00000007") + Closing(Name),
       "",
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"variable larger than the buffer",
       "ZelConfig -s",
       TooLarge,
       {},
       Opened(Name),
       kBanner + kSize + StatusReadFailed("0x00000005", true) + Closing(Name),
       "",
       FileAfter::Whole,
       TooLarge,
       false},
      {"task read too large",
       "ZelConfig -t 3 -n",
       TooLarge,
       {},
       Opened(TaskName),
       kBanner + kSize + kReadName + " {\n" + ReadFailed("0x00000005", true) + kInBand + kReadName +
           " } ERROR\n" + Closing(TaskName),
       "",
       FileAfter::Whole,
       TooLarge,
       false},
      {"task read error",
       "ZelConfig -t 3",
       kTask3Performed,
       {"GetVariable=EFI_DEVICE_ERROR"},
       Opened(ResetName),
       kBanner + kSize + TaskReadFailed("0x00000007") + Closing(ResetName),
       "",
       FileAfter::Whole,
       kTask3Performed,
       false},
      {"write error",
       "ZelConfig -t 3",
       kKrmPerformed,
       {"SetVariable=EFI_DEVICE_ERROR"},
       Opened(ResetName),
       kBanner + kSize + TaskRead(kKrmPerformed) + "INFO: Initiate ZEL Task { Task# 0x03\n" + kFormTask3 +
           "      Write ZEL Data to NV Storage ->\n"
           "INFO: Write ZEL Data to EFI Variable {\n"
           "      Data Size 0x00000020 bytes\n"
           "      ERROR: EFI Variable write error, EFI Status 0x00000007\n"
           "INFO: Write ZEL Data to EFI Variable } ERROR\n"
           "INFO: Initiate ZEL Task } ERROR\n" +
           Closing(ResetName),
       "",
       FileAfter::Whole,
       kKrmPerformed,
       false},
      // The run's buffer (the second allocation).
      {"run buffer allocation fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"AllocatePool#2=EFI_OUT_OF_RESOURCES"},
       Opened(Name),
       kBanner + kSize + "ERROR: Memory allocation error\n" + Closing(Name),
       "",
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"run buffer at address 0",
       "ZelConfig -t 3",
       kKrmPerformed,
       {"AllocatePool#2=NULL"},
       Opened(ResetName),
       kBanner + kSize + "ERROR: Memory allocation success but allocated Memory Address NULL ==> BUG\n" +
           Closing(ResetName),
       "",
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"run buffer free fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"FreePool#2=EFI_DEVICE_ERROR"},
       Opened(Name),
       Performed + Closing(Name),
       "WARNING: Memory deallocation Error\n",
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"run buffer free fails, reset anyway",
       "ZelConfig -t 3",
       kKrmPerformed,
       {"FreePool#2=EFI_DEVICE_ERROR"},
       Opened(ResetName),
       kBanner + kSize + TaskRead(kKrmPerformed) + kInitiateTask3 + kReset + Closing(ResetName),
       "WARNING: Memory deallocation Error\n",
       FileAfter::Whole,
       kTask3Request,
       true},
      // The log (the first allocation and the file).
      {"log buffer allocation fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"AllocatePool#1=EFI_OUT_OF_RESOURCES"},
       "ERROR: Memory allocation error -> Log File not generated\nWARNING: Log File not generated\n",
       Performed,
       kNotGenerated,
       FileAfter::Absent,
       kKrmPerformed,
       false},
      {"log buffer at address 0",
       "ZelConfig -s",
       kKrmPerformed,
       {"AllocatePool#1=NULL"},
       "ERROR: Log-File Memory allocation success but memory address NULL => BUG\n"
       "WARNING: Log File not generated\n",
       Performed,
       kNotGenerated,
       FileAfter::Absent,
       kKrmPerformed,
       false},
      {"create fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"CreateFile=EFI_ACCESS_DENIED"},
       Opened(Name) + "ERROR: Log File Create error\nWARNING: Log File -> Not generated\n",
       Performed,
       kNotGenerated,
       FileAfter::Absent,
       kKrmPerformed,
       false},
      {"set position fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"SetFilePosition=EFI_DEVICE_ERROR"},
       Opened(Name) + "ERROR: Log File Set Position error\nWARNING: Log File -> Not generated\n",
       Performed,
       kNotGenerated,
       FileAfter::Absent,
       kKrmPerformed,
       false},
      {"write fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"WriteFile=EFI_VOLUME_FULL"},
       Opened(Name),
       Performed + Closing(Name),
       Corrupted,
       FileAfter::Empty,
       kKrmPerformed,
       false},
      {"short write",
       "ZelConfig -s",
       kKrmPerformed,
       {"WriteFile=SHORT"},
       Opened(Name),
       Performed + Closing(Name),
       Corrupted,
       FileAfter::HalfOf,
       kKrmPerformed,
       false},
      {"flush fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"FlushFile=EFI_DEVICE_ERROR"},
       Opened(Name),
       Performed + Closing(Name),
       Corrupted,
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"close fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"CloseFile=EFI_DEVICE_ERROR"},
       Opened(Name),
       Performed + Closing(Name),
       Corrupted,
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"log buffer free fails",
       "ZelConfig -s",
       kKrmPerformed,
       {"FreePool#1=EFI_DEVICE_ERROR"},
       Opened(Name),
       Performed + Closing(Name),
       "WARNING: Log File Memory deallocation error\n",
       FileAfter::Whole,
       kKrmPerformed,
       false},
      {"log and run buffer frees fail",
       "ZelConfig -s",
       kKrmPerformed,
       {"FreePool#1=EFI_DEVICE_ERROR", "FreePool#2=EFI_DEVICE_ERROR"},
       Opened(Name),
       Performed + Closing(Name),
       "WARNING: Log File Memory deallocation error\nWARNING: Memory deallocation Error\n",
       FileAfter::Whole,
       kKrmPerformed,
       false},
  };
  for (const FailureRun &R : Runs) {
    SCOPED_TRACE(R.What);
    // All rows share one harness, so files, faults and the variable are cleared first. Otherwise a
    // log or a fault from the row before could decide this one's result.
    std::filesystem::remove_all(H.Root);
    std::filesystem::create_directories(H.Root);
    H.Plat.ClearFaults();
    H.Plat.DeleteVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    if (R.Stored) {
      H.SetVar(*R.Stored);
    }
    for (const char *Fault : R.Faults) {
      // Added after the variable is stored, so that a SetVariable fault meets the run and not this
      // preparation.
      AddFault(Fault);
    }
    auto Outcome = Run(R.CommandLine);
    EXPECT_EQ(R.Reset, Outcome.Reset);
    EXPECT_EQ(Crlf(R.Before + R.Body + R.After), H.Console());
    // The name follows from the switches: without -t it is the status log, with -t alone the log
    // of a run that may reset, and with -t and -n the third name.
    std::string FileName =
        std::string(R.CommandLine).find("-t") == std::string::npos
            ? Name
            : (std::string(R.CommandLine).find("-n") == std::string::npos ? ResetName : TaskName);
    // The complete log, made from the same Body as the console text. The cases below expect all of
    // it, its first half, or nothing.
    std::string Whole = Crlf(Echo(R.CommandLine) + R.Body);
    switch (R.File) {
    case FileAfter::Whole:
      EXPECT_EQ(Whole, H.ReadFile(FileName));
      break;
    case FileAfter::Absent:
      // Also covers the run whose file was created before setting the position failed: that file
      // must be gone again.
      EXPECT_EQ(std::vector<std::string>{}, H.Files());
      break;
    case FileAfter::Empty:
      // ReadFile returns an optional, so an empty string here requires a file that exists with no
      // bytes in it; a missing file would not match.
      EXPECT_EQ(std::string(), H.ReadFile(FileName));
      break;
    case FileAfter::HalfOf:
      // The whole log goes out in a single write here, so a write cut to half leaves half of the
      // file, rounded down for an odd size.
      EXPECT_EQ(Whole.substr(0, Whole.size() / 2), H.ReadFile(FileName));
      break;
    }
    // Compares presence as well as bytes. Only the row that goes on to the reset ends with a new
    // request; the others keep what was stored.
    EXPECT_EQ(R.VariableAfter, H.Var());
    // The log file must be closed on each failure path, including the one where CloseFile reports
    // an error.
    EXPECT_EQ(0u, H.Plat.OpenFileCount());
  }
}

} // namespace

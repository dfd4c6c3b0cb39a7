// The request variable's size query, read and write, and the read and
// initiate flows, called directly with the environment pointers set to the
// emulated platform. Each routine's text must reach the console and the log
// alike, so every case compares both with the whole expected transcript.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Harness.h"
#include "ZelShellCommands.h"

namespace {

using zeltest::Crlf;

// Calls the size query, the variable read and write, and the read and initiate flows directly,
// without the command line, on the platform that SetUp installs in the global pointers. A case
// stores a variable or injects a fault, makes its calls, then checks the results, the service call
// counts and the transcript. Console and log both grow from call to call, so a case with several
// calls expects their texts joined in call order, and the loops over cases empty both before each
// pass. TearDown undoes the global state, which outlives the fixture.
class StorageTest : public ::testing::Test {
protected:
  // The console is cleared and the call counters are reset after the log calls, so whatever setup
  // itself prints or calls does not count against a case. Advanced starts off, which keeps hex
  // dumps out of the transcripts; the dump cases switch it on themselves.
  void SetUp() override {
    mSystemTable = H.Plat.SystemTable();
    mShellProtocol = H.Plat.Shell();
    mSimpleTextInputEx = nullptr;
    mZelConfigParams.Advanced = FALSE;
    mZelConfigParams.Task = 0x00FF;
    mZelConfigParams.Info = 0x00FF;
    mZelConfigParams.Data = 0x00FF;
    LogInitialize();
    // A log buffer without a file: the test reads the logged bytes from it.
    ASSERT_TRUE(LogAllocateBuffer());
    H.Plat.ClearConsole();
    H.Plat.ResetCallCounts();
    // A non-zero filler lets a case tell bytes that a read delivered from bytes nobody wrote.
    Block.assign(ZEL_MAX_DATA_SIZE_PER_STORAGE, 0xA5);
  }

  // gtest runs this before the fixture's members are destroyed. The two pointers refer into the
  // harness's platform, so they are cleared here and do not dangle into the next test. The log
  // buffer is released while they are still set.
  void TearDown() override {
    H.Plat.ClearFaults();
    LogFreeBuffer();
    mZelConfigParams.Advanced = FALSE;
    mSystemTable = nullptr;
    mShellProtocol = nullptr;
  }

  // The length comes from LogBufferUsed, so the logged bytes need no terminator and leftovers
  // beyond that count are ignored. With no buffer the placeholder text makes the comparison fail
  // readably instead of dereferencing null.
  std::string LogText() const {
    if (mZelLog.LogBuffer == nullptr) {
      return "<no log>";
    }
    return std::string(reinterpret_cast<const char *>(mZelLog.LogBuffer), mZelLog.LogBufferUsed);
  }

  // The console and the log both hold exactly Expected (LF line ends).
  void ExpectOutput(const std::string &Expected) {
    // EXPECT rather than ASSERT, so a wrong console does not hide whether the log went wrong too.
    EXPECT_EQ(Crlf(Expected), H.Console());
    EXPECT_EQ(Crlf(Expected), LogText());
  }

  // Takes a service and a status as text, for example "GetVariable=EFI_DEVICE_ERROR". ASSERT_TRUE
  // leaves only this helper: after a text that does not parse, the calling test is marked failed
  // but runs on without the fault.
  void AddFault(const std::string &FaultText) {
    std::string Error;
    auto F = host::ParseFault(FaultText, &Error);
    ASSERT_TRUE(F.has_value()) << Error;
    H.Plat.AddFault(*F);
  }

  // Counts since the last ResetCallCounts. Zero after a refused call shows that the arguments were
  // rejected before the service was reached.
  unsigned Calls(host::Service S) const { return H.Plat.CallCount(S); }

  zeltest::Harness H;
  std::vector<uint8_t> Block; // the block buffer, 4096 bytes
};

// Gives bytes that differ from their neighbours, so a shifted or missing byte shows up in a
// comparison. A shorter pattern is a prefix of a longer one.
std::vector<uint8_t> Pattern(size_t Size) {
  std::vector<uint8_t> Out(Size);
  for (size_t Index = 0; Index < Size; Index++) {
    // The cast keeps the low byte: index 0 gives 0x01, index 16 gives 113 = 0x71, and index 37
    // gives 260, which wraps to 0x04. As 7 is odd, the sequence repeats only after 256 bytes.
    Out[Index] = static_cast<uint8_t>(Index * 7 + 1);
  }
  return Out;
}

// --- Size query ----------------------------------------------------------------

TEST_F(StorageTest, StorageSizeIsOnePage) {
  // Both outputs start at values the test does not expect, so passing proves the call wrote them.
  BOOLEAN Supported = FALSE;
  UINTN Size = 0;
  ZelFindNvStorageSize(&Supported, &Size);
  EXPECT_TRUE(Supported);
  EXPECT_EQ(4096u, Size);
  ExpectOutput("INFO: Find ZEL NV Storage Size {\n"
               "      ZEL NV Storage Size = 0x00001000 bytes\n"
               "INFO: Find ZEL NV Storage Size }\n");
}

TEST_F(StorageTest, StorageSizeQueryWithNullPointerLeavesOutputsUnset) {
  // 7 is neither TRUE nor FALSE and 99 is no real answer, so a write to the remaining valid
  // pointer would be noticed in either call.
  BOOLEAN Supported = 7;
  UINTN Size = 99;
  ZelFindNvStorageSize(nullptr, &Size);
  ZelFindNvStorageSize(&Supported, nullptr);
  EXPECT_EQ(7, Supported);
  EXPECT_EQ(99u, Size);
  const std::string Once = "INFO: Find ZEL NV Storage Size {\n"
                           "ERROR: Ptr NULL => BUG\n"
                           "INFO: Find ZEL NV Storage Size }\n";
  ExpectOutput(Once + Once);
}

// --- Read ------------------------------------------------------------------------

struct ReadCase {
  const char *What;
  // No value means the variable does not exist when the read is made, which is not the same as an
  // empty block.
  std::optional<std::vector<uint8_t>> Stored;
  const char *Fault; // "" = none
  bool Result;
  // What the read leaves in the caller's size: the stored length on success, 0 in the failing
  // rows.
  UINTN SizeAfter;
  std::string Output;
};

TEST_F(StorageTest, ReadReportsWhatTheVariableServiceGives) {
  const std::string Open = "INFO: Read ZEL Data from EFI Variable {\n"
                           "      Read EFI Variable: Buffer Size 0x00001000 bytes\n";
  // The two large rows sit on either side of the limit: 4096 bytes (0x1000) just fit, 4097 do not.
  // The printed statuses are UEFI codes without their top error bit: 0x0E is EFI_NOT_FOUND, 0x05
  // EFI_BUFFER_TOO_SMALL and 0x07 EFI_DEVICE_ERROR. Only the second of these adds the buffer size
  // hint.
  const ReadCase Cases[] = {
      {"37-byte block", Pattern(37), "", true, 37,
       Open + "      EFI Variable Read Success: ZEL Data Size = 0x00000025 bytes\n"
              "INFO: Read ZEL Data from EFI Variable } Success, Data Size 0x00000025 bytes\n"},
      {"block filling the buffer", Pattern(4096), "", true, 4096,
       Open + "      EFI Variable Read Success: ZEL Data Size = 0x00001000 bytes\n"
              "INFO: Read ZEL Data from EFI Variable } Success, Data Size 0x00001000 bytes\n"},
      {"absent", std::nullopt, "", false, 0,
       Open + "      ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
              "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n"},
      {"one byte too large", Pattern(4097), "", false, 0,
       Open + "      ERROR: EFI Variable read error, EFI Status 0x00000005 -> Buffer too small => Increase "
              "buffer size\n"
              "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n"},
      {"device error", Pattern(37), "GetVariable=EFI_DEVICE_ERROR", false, 0,
       Open + "      ERROR: EFI Variable read error, EFI Status 0x00000007\n"
              "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n"},
  };
  // SetUp runs once for the whole table, so its resets are repeated for each row; otherwise text,
  // faults and counts would carry over.
  for (const ReadCase &Case : Cases) {
    SCOPED_TRACE(Case.What);
    H.Plat.ClearConsole();
    H.Plat.ClearFaults();
    H.Plat.ResetCallCounts();
    // Enough to empty the log, because LogText reads only this many bytes; the buffer itself stays
    // allocated.
    mZelLog.LogBufferUsed = 0;
    // Removes the block of the previous row, without which the "absent" row would find one.
    H.Plat.DeleteVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    if (Case.Stored) {
      H.SetVar(*Case.Stored);
    }
    if (*Case.Fault != 0) {
      AddFault(Case.Fault);
    }
    // Needed because the patterns share a prefix: bytes left by an earlier row could otherwise
    // pass for a successful read.
    Block.assign(4096, 0xA5);
    UINTN Size = Block.size();
    EXPECT_EQ(Case.Result, ZelReadVariable(Block.data(), &Size));
    EXPECT_EQ(Case.SizeAfter, Size);
    ExpectOutput(Case.Output);
    // One call: a short buffer is not retried with the size the service asks for.
    EXPECT_EQ(1u, Calls(host::Service::GetVariable));
    // Successful rows have a stored block, so dereferencing the optional is valid here. After a
    // failure the buffer contents are not checked.
    if (Case.Result) {
      EXPECT_TRUE(std::equal(Case.Stored->begin(), Case.Stored->end(), Block.begin()));
    }
  }
}

TEST_F(StorageTest, ReadWithAdvancedDumpsTheBytesRead) {
  mZelConfigParams.Advanced = TRUE;
  // 20 bytes (0x14) make one full dump line of 16 and a second of 4, which covers the offset 0010
  // and a line that ends early.
  H.SetVar(Pattern(20));
  UINTN Size = Block.size();
  EXPECT_TRUE(ZelReadVariable(Block.data(), &Size));
  ExpectOutput("INFO: Read ZEL Data from EFI Variable {\n"
               "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
               "      EFI Variable Read Success: ZEL Data Size = 0x00000014 bytes\n"
               "        ----------------------------------------------------------------------\n"
               "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n"
               "        ----------------------------------------------------------------------\n"
               "        0000    01  08  0F  16  1D  24  2B  32  39  40  47  4E  55  5C  63  6A\n"
               "        0010    71  78  7F  86\n"
               "        ----------------------------------------------------------------------\n"
               "INFO: Read ZEL Data from EFI Variable } Success, Data Size 0x00000014 bytes\n");
}

TEST_F(StorageTest, ReadWithAdvancedShowsNoDumpWhenTheReadFails) {
  // No variable is stored, so the buffer still holds its filler; a dump printed regardless of the
  // result would show up in the transcript.
  mZelConfigParams.Advanced = TRUE;
  UINTN Size = Block.size();
  EXPECT_FALSE(ZelReadVariable(Block.data(), &Size));
  ExpectOutput("INFO: Read ZEL Data from EFI Variable {\n"
               "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
               "      ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
               "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n");
}

TEST_F(StorageTest, ReadWithNullPointerCallsNoService) {
  // Unlike a read that fails in the service, a null pointer leaves the size alone: it stays 16 and
  // is not set to 0.
  UINTN Size = 16;
  EXPECT_FALSE(ZelReadVariable(nullptr, &Size));
  EXPECT_EQ(16u, Size);
  EXPECT_FALSE(ZelReadVariable(Block.data(), nullptr));
  const std::string Once = "INFO: Read ZEL Data from EFI Variable {\n"
                           "INFO: Read ZEL Data from EFI Variable } ERROR: Ptr NULL => BUG\n";
  ExpectOutput(Once + Once);
  EXPECT_EQ(0u, Calls(host::Service::GetVariable));
}

// A variable service that reports more bytes than the buffer holds.
EFI_STATUS EFIAPI OverclaimingGetVariable(CHAR16 *, CONST EFI_GUID *, UINT32 *, UINTN *DataSize, VOID *) {
  *DataSize += 1;
  // Success together with a size above the buffer's is contradictory; a service short of room
  // would normally answer EFI_BUFFER_TOO_SMALL.
  return EFI_SUCCESS;
}

TEST_F(StorageTest, ReadClaimingMoreBytesThanTheBufferHoldsFails) {
  EFI_RUNTIME_SERVICES *Runtime = H.Plat.SystemTable()->RuntimeServices;
  auto Original = Runtime->GetVariable;
  Runtime->GetVariable = OverclaimingGetVariable;
  // With dumps on, believing the claimed 65 bytes for a 64-byte request would also print a dump.
  // The expected text has none, only status 0x04, which is EFI_BAD_BUFFER_SIZE.
  mZelConfigParams.Advanced = TRUE;
  UINTN Size = 64;
  BOOLEAN Result = ZelReadVariable(Block.data(), &Size);
  // Put back before the checks, so nothing after this point goes through the replacement.
  Runtime->GetVariable = Original;
  EXPECT_FALSE(Result);
  EXPECT_EQ(0u, Size);
  ExpectOutput("INFO: Read ZEL Data from EFI Variable {\n"
               "      Read EFI Variable: Buffer Size 0x00000040 bytes\n"
               "      ERROR: EFI Variable read error, EFI Status 0x00000004\n"
               "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n");
}

// --- Write ---------------------------------------------------------------------

TEST_F(StorageTest, WriteStoresExactlyTheGivenBytesWithAttributesSeven) {
  // Only the first 37 bytes of the 4096-byte block are replaced. Finding exactly these stored
  // shows that the length comes from Size and that no filler follows.
  std::vector<uint8_t> Data = Pattern(37);
  std::copy(Data.begin(), Data.end(), Block.begin());
  UINTN Size = 37;
  EXPECT_TRUE(ZelWriteVariable(Block.data(), &Size));
  EXPECT_EQ(37u, Size);
  auto Stored = H.Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
  ASSERT_TRUE(Stored.has_value());
  // 7 is non-volatile (1), boot service access (2) and runtime access (4) together.
  EXPECT_EQ(7u, Stored->Attributes);
  EXPECT_EQ(Data, Stored->Data);
  EXPECT_EQ(1u, Calls(host::Service::SetVariable));
  ExpectOutput("INFO: Write ZEL Data to EFI Variable {\n"
               "      Data Size 0x00000025 bytes\n"
               "INFO: Write ZEL Data to EFI Variable } Success\n");
}

TEST_F(StorageTest, WriteWithAdvancedDumpsTheBlockFirst) {
  mZelConfigParams.Advanced = TRUE;
  // Exactly one dump line: a stray empty line for offset 0010 would break the comparison.
  std::vector<uint8_t> Data = Pattern(16);
  std::copy(Data.begin(), Data.end(), Block.begin());
  UINTN Size = 16;
  EXPECT_TRUE(ZelWriteVariable(Block.data(), &Size));
  ExpectOutput("INFO: Write ZEL Data to EFI Variable {\n"
               "      Data Size 0x00000010 bytes\n"
               "        ----------------------------------------------------------------------\n"
               "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n"
               "        ----------------------------------------------------------------------\n"
               "        0000    01  08  0F  16  1D  24  2B  32  39  40  47  4E  55  5C  63  6A\n"
               "        ----------------------------------------------------------------------\n"
               "INFO: Write ZEL Data to EFI Variable } Success\n");
  EXPECT_EQ(Data, H.Var());
}

TEST_F(StorageTest, WriteFailuresStoreNothing) {
  // An existing block makes damage visible. Storing it this way does not add to the SetVariable
  // count, as the zero expected further down shows.
  H.SetVar(Pattern(5));
  // In UEFI, SetVariable with size 0 and these attributes deletes the variable, so an empty write
  // has to be refused before the service is called.
  UINTN Zero = 0;
  EXPECT_FALSE(ZelWriteVariable(Block.data(), &Zero));
  UINTN Size = 37;
  EXPECT_FALSE(ZelWriteVariable(nullptr, &Size));
  EXPECT_FALSE(ZelWriteVariable(Block.data(), nullptr));
  EXPECT_EQ(0u, Calls(host::Service::SetVariable));
  // Added only after the three refusals, so the single call counted below belongs to the last
  // write, which is not retried.
  AddFault("SetVariable=EFI_WRITE_PROTECTED");
  EXPECT_FALSE(ZelWriteVariable(Block.data(), &Size));
  EXPECT_EQ(37u, Size);
  EXPECT_EQ(1u, Calls(host::Service::SetVariable));
  EXPECT_EQ(Pattern(5), H.Var());
  ExpectOutput("INFO: Write ZEL Data to EFI Variable {\n"
               "      Data Size 0x00000000 bytes\n"
               "      ERROR: Data Size 0 => BUG\n"
               "INFO: Write ZEL Data to EFI Variable } ERROR\n"
               "INFO: Write ZEL Data to EFI Variable {\n"
               "      ERROR: Ptr NULL => BUG\n"
               "INFO: Write ZEL Data to EFI Variable } ERROR\n"
               "INFO: Write ZEL Data to EFI Variable {\n"
               "      ERROR: Ptr NULL => BUG\n"
               "INFO: Write ZEL Data to EFI Variable } ERROR\n"
               "INFO: Write ZEL Data to EFI Variable {\n"
               "      Data Size 0x00000025 bytes\n"
               "      ERROR: EFI Variable write error, EFI Status 0x00000008\n"
               "INFO: Write ZEL Data to EFI Variable } ERROR\n");
}

// --- Read flow -------------------------------------------------------------------

TEST_F(StorageTest, ReadFlowRefusesAMissingBufferOrUnsupportedStorage) {
  // The first argument selects the title, so the middle call, made with FALSE, expects the shorter
  // one. The three calls cover a null buffer, a size of 0 and unsupported storage; each also ends
  // with the in-band warning.
  const std::string Analyzed = "INFO: Read ZEL NV Storage and Analyze ZEL Task Status";
  const std::string Plain = "INFO: Read ZEL NV Storage";
  const std::string InBand = "      WARNING: ZEL In-Band support may not be available\n";
  EXPECT_FALSE(ZelReadNvStorageAndAnalyze(TRUE, TRUE, nullptr, 4096));
  EXPECT_FALSE(ZelReadNvStorageAndAnalyze(FALSE, TRUE, Block.data(), 0));
  EXPECT_FALSE(ZelReadNvStorageAndAnalyze(TRUE, FALSE, Block.data(), 4096));
  EXPECT_EQ(0u, Calls(host::Service::GetVariable));
  ExpectOutput(Analyzed + " {\nERROR: Ptr NULL or Buffer Size 0 => BUG\n" + InBand + Analyzed + " } ERROR\n" +
               Plain + " {\nERROR: Ptr NULL or Buffer Size 0 => BUG\n" + InBand + Plain + " } ERROR\n" +
               Analyzed + " {\n      WARNING: EFI Storage not supported\n" + InBand + Analyzed +
               " } ERROR\n");
}

TEST_F(StorageTest, ReadFlowWithTheVariableAbsentWarnsAndAnalyzesNothing) {
  // Both modes must give the same text apart from the title: when the read fails, asking for
  // analysis adds nothing.
  for (BOOLEAN Analyze : {TRUE, FALSE}) {
    SCOPED_TRACE(Analyze ? "analyze" : "read only");
    H.Plat.ClearConsole();
    mZelLog.LogBufferUsed = 0;
    std::string Name =
        Analyze ? "INFO: Read ZEL NV Storage and Analyze ZEL Task Status" : "INFO: Read ZEL NV Storage";
    EXPECT_FALSE(ZelReadNvStorageAndAnalyze(Analyze, TRUE, Block.data(), Block.size()));
    ExpectOutput(Name + " {\n" +
                 "INFO: Read ZEL Data from EFI Variable {\n"
                 "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
                 "      ERROR: EFI Variable read error, EFI Status 0x0000000E\n"
                 "INFO: Read ZEL Data from EFI Variable } ERROR, Data Size 0x00000000 bytes\n"
                 "      WARNING: ZEL In-Band support may not be available\n" +
                 Name + " } ERROR\n");
  }
}

TEST_F(StorageTest, ReadFlowWithoutAnalysisSucceedsOnAnyReadableBlock) {
  // Three bytes are shorter than the 32-byte request of a task without a record, so success here
  // shows that the contents are not judged unless analysis is asked for.
  H.SetVar(Pattern(3));
  EXPECT_TRUE(ZelReadNvStorageAndAnalyze(FALSE, TRUE, Block.data(), Block.size()));
  ExpectOutput("INFO: Read ZEL NV Storage {\n"
               "INFO: Read ZEL Data from EFI Variable {\n"
               "      Read EFI Variable: Buffer Size 0x00001000 bytes\n"
               "      EFI Variable Read Success: ZEL Data Size = 0x00000003 bytes\n"
               "INFO: Read ZEL Data from EFI Variable } Success, Data Size 0x00000003 bytes\n"
               "INFO: Read ZEL NV Storage } Success\n");
}

// --- Initiate flow ---------------------------------------------------------------

TEST_F(StorageTest, InitiateFlowRefusesAMissingBufferOrUnsupportedStorage) {
  // The task is not an argument of ZelInitiateTask; the number in the expected titles comes from
  // this global. The refusals come before a request is formed, so no forming text appears between
  // the titles.
  mZelConfigParams.Task = 0x03;
  EXPECT_FALSE(ZelInitiateTask(TRUE, nullptr, 4096));
  EXPECT_FALSE(ZelInitiateTask(TRUE, Block.data(), 0));
  EXPECT_FALSE(ZelInitiateTask(FALSE, Block.data(), 4096));
  EXPECT_EQ(0u, Calls(host::Service::SetVariable));
  ExpectOutput("INFO: Initiate ZEL Task { Task# 0x03\n"
               "      ERROR: Ptr NULL or Buffer Size 0 => BUG\n"
               "INFO: Initiate ZEL Task } ERROR\n"
               "INFO: Initiate ZEL Task { Task# 0x03\n"
               "      ERROR: Ptr NULL or Buffer Size 0 => BUG\n"
               "INFO: Initiate ZEL Task } ERROR\n"
               "INFO: Initiate ZEL Task { Task# 0x03\n"
               "      EFI Storage not supported => WARNING\n"
               "INFO: Initiate ZEL Task } ERROR\n");
}

} // namespace

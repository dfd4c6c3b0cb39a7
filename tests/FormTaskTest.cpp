// Forming of the request block: golden bytes, checksums and sizes for every
// task and operation, the refusals, and the trace that forming prints.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AnalysisCapture.h"

namespace {

using zeltest::Crlf;
using zeltest::Hex;

// The value must differ from 0x00, which forming writes when it clears the block; only then can
// the tests tell a cleared byte from one that was never touched.
constexpr uint8_t kFill = 0xCC; // what the buffer holds before forming
constexpr UINTN kCapacity = ZEL_MAX_DATA_SIZE_PER_STORAGE;

// Size is the in/out argument as the call left it: the formed length on success, the supplied
// capacity on refusal. Buffer keeps its full length, so a test can also look at the bytes behind
// the block.
struct FormResult {
  bool Ok = false;
  UINTN Size = 0;
  std::vector<uint8_t> Buffer;
};

// Forms the request for Task/Info/Data with the given capacity in a buffer
// of 4096 bytes pre-filled with kFill.
FormResult Form(zeltest::Capture &C, uint16_t Task, uint16_t Info, uint16_t Data,
                UINTN Capacity = kCapacity) {
  FormResult R;
  // The buffer has kCapacity bytes even when a smaller Capacity is announced, so a write past the
  // announced capacity stays inside the vector and shows up as changed fill.
  R.Buffer.assign(kCapacity, kFill);
  R.Size = Capacity;
  // The request travels through the global mZelConfigParams, which outlives the call. All three
  // fields are set each time so that no value from an earlier request leaks into this one.
  mZelConfigParams.Task = Task;
  mZelConfigParams.Info = Info;
  mZelConfigParams.Data = Data;
  R.Ok = C.Call([&] { return ZelFormTaskData(R.Buffer.data(), &R.Size) != FALSE; });
  return R;
}

// The console shows Text with CR LF, and the log holds the very same bytes.
void ExpectTranscript(const zeltest::Capture &C, const std::string &Text) {
  EXPECT_EQ(Crlf(Text), C.Console());
  EXPECT_EQ(Crlf(Text), C.Log());
}

// Each byte brings its own leading space, so the result can be appended straight after a hex byte:
// "FF" + Zeros(2) gives "FF 00 00".
std::string Zeros(size_t Count) {
  std::string Out;
  for (size_t I = 0; I < Count; I++) {
    Out += " 00";
  }
  return Out;
}

// Adds the first Length bytes modulo 256, without using ZelCalculateSum8, so the block's checksum
// is judged by separate arithmetic. Length must not exceed the vector's size.
uint8_t Sum8(const std::vector<uint8_t> &Bytes, size_t Length) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Length; I++) {
    Sum = static_cast<uint8_t>(Sum + Bytes[I]);
  }
  return Sum;
}

// One request and the complete block expected for it. Bytes is hex text, and the number of bytes
// it decodes to is also the expected size.
struct Golden {
  const char *Name;
  uint16_t Task, Info, Data;
  bool Advanced;
  std::string Bytes;
};

TEST(FormTask, GoldenBlocks) {
  // The byte at offset 9 brings the sum of the block to 0 modulo 256. In the two 0x19 rows the
  // advanced flag adds 0x80 at offset 0x13, so the checksum drops by the same amount, from 0xFA to
  // 0x7A. Bytes 4 and 5 hold the total length, low byte first: 25 00 is 37, a 32-byte header plus
  // a 5-byte record.
  const Golden Cases[] = {
      {"task 0x03", 0x03, 0xFF, 0, false, "24 4F 58 50 20 00 20 00 02 A1 03 FF" + Zeros(20)},
      {"task 0x19 provision", 0x19, 0x01, 0, false,
       "24 4F 58 50 25 00 20 00 02 FA 19 FF" + Zeros(20) + " 06 05 00 01 80"},
      {"task 0x19 provision advanced", 0x19, 0x01, 0, true,
       "24 4F 58 50 25 00 20 00 02 7A 19 FF 00 00 00 00 00 00 00 80" + Zeros(12) + " 06 05 00 01 80"},
      {"task 0x1A set bits and enable", 0x1A, 0x03, 0x05, false,
       "24 4F 58 50 26 00 20 00 02 E1 1A FF" + Zeros(20) + " 07 06 00 11 80 05"},
      {"task 0x17 enable both", 0x17, 0x05, 0, false,
       "24 4F 58 50 28 00 20 00 02 F4 17 FF" + Zeros(20) + " 04 08 00 05 80 00 00 00"},
      {"task 0x01", 0x01, 0xFF, 0, false,
       "24 4F 58 50 44 00 20 00 02 D9 01 FF" + Zeros(20) + " 02 24 00 00 80" + Zeros(31)},
  };
  for (const Golden &G : Cases) {
    SCOPED_TRACE(G.Name);
    zeltest::Capture C;
    // Must be set before forming, because the flag changes the block itself and not just the
    // trace.
    C.Advanced = G.Advanced;
    FormResult R = Form(C, G.Task, G.Info, G.Data);
    std::vector<uint8_t> Expected = Hex(G.Bytes);
    ASSERT_TRUE(R.Ok);
    // Fatal on purpose: the ranges below are cut at R.Size, which has to be the expected length
    // first.
    ASSERT_EQ(Expected.size(), R.Size);
    EXPECT_EQ(Expected, std::vector<uint8_t>(R.Buffer.begin(), R.Buffer.begin() + R.Size));
    // Bytes beyond the formed block keep what they held.
    EXPECT_EQ(std::vector<uint8_t>(kCapacity - R.Size, kFill),
              std::vector<uint8_t>(R.Buffer.begin() + R.Size, R.Buffer.end()));
  }
}

// Every task number and operation: supported tasks form a block of the
// task's size whose 8-bit sum is 0 and whose record carries the operation's
// request bits; all else is refused with the size left as it was.
TEST(FormTask, EveryTaskAndOperation) {
  struct Expect {
    uint8_t Task;
    size_t Size;
    uint8_t Identifier;               // 0: no record
    std::vector<uint16_t> Attributes; // by operation; empty: no operation taken
  };
  // The position in Attributes is the operation number, so the order matters. Combined operations
  // carry the bits of two single ones: for 0x17, operation 2 is 0x8002 | 0x8008 = 0x800A and
  // operation 5 is 0x8001 | 0x8004 = 0x8005; for 0x1A, operation 3 is 0x8001 | 0x8010 = 0x8011.
  const std::vector<Expect> Supported = {
      {0x01, 68, 0x02, {}},
      {0x02, 32, 0, {}},
      {0x03, 32, 0, {}},
      {0x04, 32, 0, {}},
      {0x05, 32, 0, {}},
      {0x06, 32, 0, {}},
      {0x0B, 32, 0, {}},
      {0x0C, 32, 0, {}},
      {0x0D, 32, 0, {}},
      {0x0E, 32, 0, {}},
      {0x0F, 32, 0, {}},
      {0x10, 32, 0, {}},
      {0x11, 32, 0, {}},
      {0x17, 40, 0x04, {0x8002, 0x8008, 0x800A, 0x8001, 0x8004, 0x8005}},
      {0x19, 37, 0x06, {0x8002, 0x8001, 0x8004}},
      {0x1A, 38, 0x07, {0x8002, 0x8001, 0x8010, 0x8011}},
  };
  // Contains the first operation past the end for each task that checks it: 0x03 for 0x19, 0x04
  // for 0x1A and 0x06 for 0x17. The large values show that tasks with an empty Attributes list
  // accept any of them.
  const uint16_t Operations[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x7F, 0xFF};
  zeltest::Capture C;
  for (int Task = 0; Task <= 0x7F; Task++) {
    const Expect *E = nullptr;
    for (const Expect &S : Supported) {
      if (S.Task == Task) {
        E = &S;
      }
    }
    for (bool Advanced : {false, true}) {
      for (uint16_t Op : Operations) {
        SCOPED_TRACE(testing::Message() << "task " << Task << " op " << Op << " advanced " << Advanced);
        C.Advanced = Advanced;
        FormResult R = Form(C, static_cast<uint16_t>(Task), Op, 0x2A);
        // The null test comes first because E is null for an unsupported task. With three
        // attributes, task 0x19 takes operations 0 to 2 and refuses 3.
        bool OpValid = E != nullptr && (E->Attributes.empty() || Op < E->Attributes.size());
        // Once this holds and the refused case has been skipped, E is known to be non-null and Op
        // to be a valid index into a non-empty Attributes list.
        ASSERT_EQ(OpValid, R.Ok);
        if (!OpValid) {
          EXPECT_EQ(kCapacity, R.Size);
          continue;
        }
        ASSERT_EQ(E->Size, R.Size);
        EXPECT_EQ(0, Sum8(R.Buffer, R.Size));
        // Offset 0x13 lies inside the 32-byte header, so the flag is checked for tasks without a
        // record too.
        EXPECT_EQ(Advanced ? 0x80 : 0x00, R.Buffer[0x13]);
        // The first byte behind the block must still hold the fill, which catches a write that
        // runs one byte too far.
        EXPECT_EQ(kFill, R.Buffer[R.Size]);
        if (E->Identifier == 0) {
          continue;
        }
        EXPECT_EQ(E->Identifier, R.Buffer[0x20]);
        // The record's length field is stored low byte first and counts the whole record, its own
        // identifier and length bytes included. For 0x01 the bytes 24 00 give 36, which is 68 -
        // 32.
        EXPECT_EQ(E->Size - 32, size_t(R.Buffer[0x21] | R.Buffer[0x22] << 8));
        // Task 0x01 has a record but no operations, so its attribute word is the fixed 0x8000.
        uint16_t Attribute = E->Attributes.empty() ? 0x8000 : E->Attributes[Op];
        EXPECT_EQ(Attribute, R.Buffer[0x23] | R.Buffer[0x24] << 8);
        // Only the QRN key-ID-bit operations carry the -e value.
        for (size_t Offset = 0x25; Offset < R.Size; Offset++) {
          bool KeyBits = Task == 0x1A && (Op == 0x02 || Op == 0x03) && Offset == 0x25;
          EXPECT_EQ(KeyBits ? 0x2A : 0x00, R.Buffer[Offset]) << "offset " << Offset;
        }
      }
    }
  }
}

// The analysis finds a task's record through the same table that forming
// takes the record length from; the two agree with the record layouts.
TEST(FormTask, RecordTableMatchesTheLayouts) {
  // Rows are compared by index, so they must stand in the order of mTaskRecordTable, and a row
  // added there needs its partner here. Each length plus the 32-byte header gives the block size
  // used above, such as 36 + 32 = 68 for 0x01.
  const ZEL_TASK_RECORD Expected[] = {{0x01, 0x02, 36}, {0x17, 0x04, 8}, {0x19, 0x06, 5}, {0x1A, 0x07, 6}};
  for (size_t I = 0; I < ZEL_TASK_RECORD_COUNT; I++) {
    EXPECT_EQ(Expected[I].Task, mTaskRecordTable[I].Task);
    EXPECT_EQ(Expected[I].Identifier, mTaskRecordTable[I].Identifier);
    EXPECT_EQ(Expected[I].Length, mTaskRecordTable[I].Length);
  }
}

TEST(FormTask, TraceOfTaskWithoutRecord) {
  zeltest::Capture C;
  FormResult R = Form(C, 0x03, 0xFF, 0);
  ASSERT_TRUE(R.Ok);
  // The size is looked up before the header is formed, and a task without a record prints no
  // "Additional Information" lines.
  ExpectTranscript(C, "INFO: Form ZEL Task Data { Task# 0x03\n"
                      "INFO: Find ZEL Task Data Size { Task# 0x03\n"
                      "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000020 bytes\n"
                      "INFO: Form ZEL Header { Task# 0x03\n"
                      "INFO: Form ZEL Header } Success\n"
                      "      ZEL Task Data Formed: Size 0x0020 bytes\n"
                      "INFO: Form ZEL Task Data } Success, Data Size 0x00000020 bytes\n");
}

TEST(FormTask, TraceOfKrmRequestWithAdvancedDump) {
  zeltest::Capture C;
  C.Advanced = true;
  FormResult R = Form(C, 0x19, 0x01, 0);
  ASSERT_TRUE(R.Ok);
  // The dump shows the checksum 7A already in place, so it is printed after the block is complete.
  // Its 37 bytes fill two rows of 16 and a last row of 5.
  ExpectTranscript(C, "INFO: Form ZEL Task Data { Task# 0x19\n"
                      "INFO: Find ZEL Task Data Size { Task# 0x19\n"
                      "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000025 bytes\n"
                      "INFO: Form ZEL Header { Task# 0x19\n"
                      "INFO: Form ZEL Header } Success\n"
                      "INFO: Form Additional Information { KRM Handler Task# 0x19\n"
                      "INFO: Form Additional Information } Success\n"
                      "      ZEL Task Data Formed: Size 0x0025 bytes\n"
                      "        ----------------------------------------------------------------------\n"
                      "        Offset  00  01  02  03  04  05  06  07  08  09  0A  0B  0C  0D  0E  0F\n"
                      "        ----------------------------------------------------------------------\n"
                      "        0000    24  4F  58  50  25  00  20  00  02  7A  19  FF  00  00  00  00\n"
                      "        0010    00  00  00  80  00  00  00  00  00  00  00  00  00  00  00  00\n"
                      "        0020    06  05  00  01  80\n"
                      "        ----------------------------------------------------------------------\n"
                      "INFO: Form ZEL Task Data } Success, Data Size 0x00000025 bytes\n");
}

TEST(FormTask, TraceOfEachRecordFormer) {
  struct Case {
    uint16_t Task, Info;
    const char *Opening;
    const char *Size;
  };
  // Size holds four hex digits because it is printed in two widths: directly after "0x" in the
  // "Formed" line and after "0x0000" in the eight-digit lines.
  const Case Cases[] = {
      {0x01, 0xFF, "INFO: Form Additional Information { Feature Support Discovery Task# 0x01\n", "0044"},
      {0x17, 0x00, "INFO: Form Additional Information { GNQ/XRGNQ Handler Task# 0x17\n", "0028"},
      {0x1A, 0x01, "INFO: Form Additional Information { QRN Handler Task# 0x1A\n", "0026"},
  };
  for (const Case &K : Cases) {
    zeltest::Capture C;
    FormResult R = Form(C, K.Task, K.Info, 0);
    ASSERT_TRUE(R.Ok);
    char Task[8];
    snprintf(Task, sizeof(Task), "0x%02X", K.Task);
    std::string Size = K.Size;
    ExpectTranscript(C, std::string("INFO: Form ZEL Task Data { Task# ") + Task + "\n" +
                            "INFO: Find ZEL Task Data Size { Task# " + Task + "\n" +
                            "INFO: Find ZEL Task Data Size } Success, Data Size 0x0000" + Size + " bytes\n" +
                            "INFO: Form ZEL Header { Task# " + Task + "\n" +
                            "INFO: Form ZEL Header } Success\n" + K.Opening +
                            "INFO: Form Additional Information } Success\n" +
                            "      ZEL Task Data Formed: Size 0x" + Size + " bytes\n" +
                            "INFO: Form ZEL Task Data } Success, Data Size 0x0000" + Size + " bytes\n");
  }
}

TEST(FormTask, UnsupportedTasksAreRefused) {
  // The numbers lie in gaps between supported tasks (0x07, 0x18), below the first one (0x00) and
  // far above the last (0x7E).
  for (uint16_t Task : {0x18, 0x07, 0x00, 0x7E}) {
    zeltest::Capture C;
    FormResult R = Form(C, Task, 0x01, 0);
    EXPECT_FALSE(R.Ok);
    EXPECT_EQ(kCapacity, R.Size);
    // The lookup fails before the header is formed, so not one byte of the buffer may change.
    EXPECT_EQ(std::vector<uint8_t>(kCapacity, kFill), R.Buffer);
    char T[8];
    snprintf(T, sizeof(T), "0x%02X", Task);
    ExpectTranscript(C, std::string("INFO: Form ZEL Task Data { Task# ") + T + "\n" +
                            "INFO: Find ZEL Task Data Size { Task# " + T + "\n" +
                            "      ERROR: Requested ZEL Task not supported\n"
                            "INFO: Find ZEL Task Data Size } ERROR, Data Size 0x00000000 bytes\n"
                            "INFO: Form ZEL Task Data } ERROR, Data Size 0x00000000 bytes\n");
  }
}

TEST(FormTask, InvalidOperationsAreRefused) {
  struct Case {
    uint16_t Task, Info;
    const char *Opening;
    const char *Message;
    const char *Size;
  };
  // 0x06, 0x03 and 0x04 are the first operations past the valid range of their tasks. 0xFF, which
  // tasks without operations accept, is refused here.
  const Case Cases[] = {
      {0x17, 0x06, "GNQ/XRGNQ Handler Task# 0x17", "GNQ/XRGNQ Operation not valid", "28"},
      {0x17, 0xFF, "GNQ/XRGNQ Handler Task# 0x17", "GNQ/XRGNQ Operation not valid", "28"},
      {0x19, 0x03, "KRM Handler Task# 0x19", "KRM Operation not valid", "25"},
      {0x1A, 0x04, "QRN Handler Task# 0x1A", "QRN Operation not valid", "26"},
      {0x1A, 0xFF, "QRN Handler Task# 0x1A", "QRN Operation not valid", "26"},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Message);
    zeltest::Capture C;
    FormResult R = Form(C, K.Task, K.Info, 0);
    EXPECT_FALSE(R.Ok);
    // The operation is checked only after the header has been written, so the size is compared but
    // the buffer is not. The closing trace line prints the required size, while the caller's size
    // stays at the capacity.
    EXPECT_EQ(kCapacity, R.Size);
    char T[8];
    snprintf(T, sizeof(T), "0x%02X", K.Task);
    std::string Size = K.Size;
    ExpectTranscript(C, std::string("INFO: Form ZEL Task Data { Task# ") + T + "\n" +
                            "INFO: Find ZEL Task Data Size { Task# " + T + "\n" +
                            "INFO: Find ZEL Task Data Size } Success, Data Size 0x000000" + Size +
                            " bytes\n" + "INFO: Form ZEL Header { Task# " + T + "\n" +
                            "INFO: Form ZEL Header } Success\n" + "INFO: Form Additional Information { " +
                            K.Opening + "\n" + "      ERROR: " + K.Message + "\n" +
                            "INFO: Form Additional Information } ERROR\n" +
                            "INFO: Form ZEL Task Data } ERROR, Data Size 0x000000" + Size + " bytes\n");
  }
}

TEST(FormTask, CapacityEqualToTheSizeIsEnough) {
  zeltest::Capture C;
  // Task 0x01 needs exactly 68 bytes, so this is the smallest capacity that can succeed.
  FormResult Equal = Form(C, 0x01, 0xFF, 0, 68);
  EXPECT_TRUE(Equal.Ok);
  EXPECT_EQ(68u, Equal.Size);

  // One byte less than the 37 that task 0x19 needs. The capacity is checked before anything is
  // written, so the fill must survive whole.
  FormResult Short = Form(C, 0x19, 0x01, 0, 36);
  EXPECT_FALSE(Short.Ok);
  EXPECT_EQ(36u, Short.Size);
  EXPECT_EQ(std::vector<uint8_t>(kCapacity, kFill), Short.Buffer);
  // Expects the text of the second request only, although both went through the same Capture.
  ExpectTranscript(C,
                   "INFO: Form ZEL Task Data { Task# 0x19\n"
                   "INFO: Find ZEL Task Data Size { Task# 0x19\n"
                   "INFO: Find ZEL Task Data Size } Success, Data Size 0x00000025 bytes\n"
                   "      ERROR: Supplied buffer size  0x00000024 bytes,  < Required Size 0x00000025 bytes\n"
                   "INFO: Form ZEL Task Data } ERROR, Data Size 0x00000025 bytes\n");
}

TEST(FormTask, NullPointersAreRefused) {
  zeltest::Capture C;
  // Set directly because this test bypasses Form; the opening trace line prints the task before
  // the pointers are checked.
  mZelConfigParams.Task = 0x03;
  UINTN Size = 64;
  EXPECT_FALSE(C.Call([&] { return ZelFormTaskData(nullptr, &Size); }));
  EXPECT_EQ(64u, Size);
  // Serves both calls, since the message does not tell which pointer was null. The reported size
  // is 0 because the lookup has not run yet.
  const std::string Expected = "INFO: Form ZEL Task Data { Task# 0x03\n"
                               "      ERROR: Ptr NULL => BUG\n"
                               "INFO: Form ZEL Task Data } ERROR, Data Size 0x00000000 bytes\n";
  ExpectTranscript(C, Expected);
  UINT8 Buffer[64];
  EXPECT_FALSE(C.Call([&] { return ZelFormTaskData(Buffer, nullptr); }));
  ExpectTranscript(C, Expected);
}

// The record formers check their own size contract before writing.
TEST(FormTask, RecordFormerRefusesSizesThatDoNotMatch) {
  zeltest::Capture C;
  std::vector<uint8_t> Buffer(64, kFill);
  // The header announces a total length of 37, the right size for task 0x19. Both calls below pass
  // 38 and are refused for different reasons.
  C.Call([&] { ZelFormHeader(Buffer.data(), 37, 0x19); });
  // Snapshot taken after the header is formed, so the comparisons show that a refused record
  // former changes neither the header nor the bytes behind it.
  std::vector<uint8_t> Header = Buffer;

  // Refused because this record former needs exactly 37 bytes, whatever the header says.
  EXPECT_FALSE(C.Call([&] { return ZelFormKrmHandlerInfo(Buffer.data(), 38, 0x01); }));
  ExpectTranscript(
      C, "INFO: Form Additional Information { KRM Handler Task# 0x19\n"
         "      ERROR: Supplied size (0x00000026bytes) Not valid, Required Size (0x00000025 bytes)\n"
         "INFO: Form Additional Information } ERROR\n");
  EXPECT_EQ(Header, Buffer);

  // 38 is the correct size for task 0x1A, but it contradicts the 37 in the header. The header must
  // therefore be formed first, with the same size that is later handed to the record former.
  EXPECT_FALSE(C.Call([&] { return ZelFormQrnHandlerInfo(Buffer.data(), 38, 0x01, 0); }));
  ExpectTranscript(
      C, "INFO: Form Additional Information { QRN Handler Task# 0x1A\n"
         "      ERROR: Supplied Size (0x00000026bytes) Not match Total Size (0x00000025 bytes) in ZEL "
         "Header\n"
         "INFO: Form Additional Information } ERROR\n");
  EXPECT_EQ(Header, Buffer);
}

TEST(FormTask, HeaderClearsOnlyTotalLengthBytes) {
  zeltest::Capture C;
  std::vector<uint8_t> Buffer(48, kFill);
  C.Call([&] { ZelFormHeader(Buffer.data(), 40, 0x17); });
  // 12 set bytes and 28 zeros make up the 40 bytes of the total length, which include the 8 bytes
  // reserved for the record; the last 8 keep the fill. The checksum at offset 9 is still 00 here,
  // since it can only be computed once the record is in place.
  std::vector<uint8_t> Expected =
      Hex("24 4F 58 50 28 00 20 00 02 00 17 FF" + Zeros(28) + " CC CC CC CC CC CC CC CC");
  EXPECT_EQ(Expected, Buffer);
  ExpectTranscript(C, "INFO: Form ZEL Header { Task# 0x17\n"
                      "INFO: Form ZEL Header } Success\n");
}

TEST(FormTask, Sum8WrapsAndIgnoresNull) {
  // 0xFF + 0x02 = 0x101 wraps to 0x01. The two 0x80 bytes add 0x100, which is 0 modulo 256, so the
  // sum over four bytes is 0x01 again.
  const UINT8 Bytes[] = {0xFF, 0x02, 0x80, 0x80};
  EXPECT_EQ(0x01, ZelCalculateSum8(Bytes, 2));
  EXPECT_EQ(0x01, ZelCalculateSum8(Bytes, 4));
  EXPECT_EQ(0x00, ZelCalculateSum8(Bytes, 0));
  EXPECT_EQ(0x00, ZelCalculateSum8(nullptr, 4));
}

} // namespace

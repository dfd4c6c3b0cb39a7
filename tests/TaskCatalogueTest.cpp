// Every task and operation of the task catalogue through every view of it
// that runs: the parser's -p/-e rules, the formed request, the simulated
// firmware, the analysis, the one-line summary and zelconfig's task name. A
// task added to the catalogue that one of them does not know fails here
// (the driver's own tables are checked against the catalogue when they are
// compiled).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "Harness.h"
#include "ZelShellCommands.h"
#include "render/ZelReportModel.h"
#include "sim/SimFirmware.h"
#include "sim/SimProfile.h"
#include "zelconfig/ZelconfigSteps.h"

namespace {

using zeltest::Harness;

// One command line per task without operations, one per operation of the
// others; an operation that takes -e gets the key ID bit count 1.
struct Case {
  const ZEL_TASK *Task;
  int Info; // -1: no -p
};

std::vector<Case> Cases() {
  std::vector<Case> Out;
  for (const ZEL_TASK &Task : kZelTaskCatalogue) {
    if (Task.OperationCount == 0) {
      Out.push_back({&Task, -1});
    }
    for (int Info = 0; Info < Task.OperationCount; Info++) {
      Out.push_back({&Task, Info});
    }
  }
  return Out;
}

std::string Hex2(unsigned Value) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "%02X", Value);
  return Text;
}

std::string CommandOf(const Case &C, bool WithData) {
  std::string Line = "ZelConfig -t " + Hex2(C.Task->Number);
  if (C.Info >= 0) {
    Line += " -p " + std::to_string(C.Info);
  }
  return Line + (WithData ? " -e 1" : "") + " -n";
}

bool NeedsData(const Case &C) {
  return C.Info >= 0 && C.Task->Operations[C.Info].NeedsData;
}

uint16_t WordAt(const std::vector<uint8_t> &B, size_t Offset) {
  return static_cast<uint16_t>(B[Offset] | B[Offset + 1] << 8);
}

// A platform that supports every feature and lists every task, so that the
// firmware's answer shows whether it knows the task, not what it supports.
zelsim::Profile EverythingProfile() {
  std::string Error;
  zelsim::Profile P = zelsim::LoadProfile("default", &Error).value_or(zelsim::Profile{});
  P.FeatureSupported = 0xFFFF;
  std::fill(std::begin(P.Tasks), std::end(P.Tasks), 0xFF);
  return P;
}

TEST(TaskCatalogue, EveryTaskAndOperationRunsThroughEveryView) {
  for (const Case &C : Cases()) {
    const ZEL_TASK &T = *C.Task;
    std::string Command = CommandOf(C, NeedsData(C));
    SCOPED_TRACE(Command);
    Harness H;

    // The parser: -p exactly for the tasks with operations, -e exactly for
    // the operations that take it.
    std::string Refused =
        C.Info < 0 ? "ZelConfig -t " + Hex2(T.Number) + " -p 0 -n" : CommandOf({&T, -1}, false);
    H.Run(Refused);
    EXPECT_NE(std::string::npos,
              H.Console().find(C.Info < 0 ? "-p not required for task" : "-p required for task"));
    if (C.Info >= 0) {
      H.Run(CommandOf(C, !NeedsData(C)));
      EXPECT_NE(std::string::npos, H.Console().find(NeedsData(C) ? "-e not specified but required"
                                                                 : "-e specified but not required"));
    }

    // The request: the catalogue's record with the operation's request bits,
    // written over the firmware's power-on answer.
    H.SetVar(zelsim::DiscoveryAnswer(EverythingProfile()));
    EXPECT_EQ(0u, H.Run(Command).Status) << H.Console();
    std::vector<uint8_t> Block = H.Var().value_or(std::vector<uint8_t>{});
    ASSERT_EQ(sizeof(ZEL_HEADER) + T.RecordLength, Block.size()) << H.Console();
    EXPECT_EQ(T.Number, Block[offsetof(ZEL_HEADER, Task)]);
    if (T.Identifier != 0) {
      const size_t Record = sizeof(ZEL_HEADER);
      EXPECT_EQ(T.Identifier, Block[Record]);
      EXPECT_EQ(T.RecordLength, WordAt(Block, Record + 1));
      uint16_t Bits = C.Info < 0 ? 0 : T.Operations[C.Info].RequestBits;
      EXPECT_EQ(ZEL_ATTR_INFO_VALID | Bits, WordAt(Block, Record + 3));
    }

    // The simulated firmware knows the task and its record.
    zelsim::Profile State = EverythingProfile();
    zelsim::Answer A = zelsim::PerformRequest(State, Block);
    EXPECT_TRUE(A.Performed);
    for (uint8_t Unknown : {0x01, 0x05, 0x06, 0x3E, 0x3F}) {
      EXPECT_NE(Unknown, A.Status) << "firmware Status";
    }

    // The analysis and the summary of the answer name the task.
    H.SetVar(Block);
    zelrender::Collector Reports;
    H.Run("ZelConfig -s");
    std::string Console = H.Console();
    std::string Summary = zelrender::RenderRun(Reports, zeltest::Words("ZelConfig -s"), "summary");
    EXPECT_NE(std::string::npos, Summary.find("task 0x" + Hex2(T.Number) + " " + T.Name + ", performed"))
        << Summary;
    if (T.Identifier != 0) {
      EXPECT_NE(std::string::npos,
                Console.find(std::string("INFO: Analyze Additional Information { ") + T.Name + " Task# 0x" +
                             zelrender::TaskHex(T.Number).substr(2)));
    }
    std::string Done;
    for (unsigned Index = 0; C.Info >= 0 && Index < T.RequestCount; Index++) {
      const ZEL_TASK_REQUEST &R = T.Requests[Index];
      bool Asked = (T.Operations[C.Info].RequestBits & R.Bit) != 0;
      EXPECT_NE(std::string::npos,
                Console.find(std::string(R.Label) + " Requested? " + (Asked ? "Yes" : "No")));
      Done += Asked ? (Done.empty() ? "" : ", ") + std::string(R.Done) : "";
    }
    // A handler the firmware carried out says what it did in the catalogue's words.
    if (!Done.empty() && Summary.find("completion: ") == std::string::npos) {
      EXPECT_NE(std::string::npos, Summary.find("; " + Done)) << Summary;
    }

    EXPECT_EQ(T.Name, zelconfig::TaskName(T.Number));
  }
}

TEST(TaskCatalogue, NumbersOutsideItAreNoTask) {
  for (unsigned Number : {0x00U, 0x07U, 0x0AU, 0x12U, 0x18U, 0x1BU, 0x7FU}) {
    EXPECT_EQ(nullptr, ZelFindTask(Number)) << Number;
    EXPECT_EQ("not a task ZelConfig knows", zelconfig::TaskName(Number));
  }
  EXPECT_EQ(nullptr, ZelFindTaskOperation(ZEL_TASK_KRM_HANDLER, 3));
  EXPECT_EQ(nullptr, ZelFindTaskOperation(0x03, 0));
}

} // namespace

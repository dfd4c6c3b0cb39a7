// Cost of analyzing a read-back block by the number of records in its chain.
// The console goes to the emulated platform and the log into a 16384-byte
// buffer, as in a ZelConfig -s run; the cost per record should not grow with
// the number of records.
#include <benchmark/benchmark.h>

#include <vector>

#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace {

void PutWord(std::vector<uint8_t> &B, size_t Offset, uint16_t Value) {
  B[Offset] = static_cast<uint8_t>(Value);
  B[Offset + 1] = static_cast<uint8_t>(Value >> 8);
}

// A KRM request (task 0x19) whose chain holds Records records of 5 bytes:
// Records - 1 records of Identifier 0x03 and the KRM record last, so that the
// chain walk and the lookup both pass every record.
std::vector<uint8_t> ChainBlock(size_t Records) {
  std::vector<uint8_t> B(ZEL_MAX_DATA_SIZE_PER_STORAGE, 0);
  const size_t Total = sizeof(ZEL_HEADER) + Records * sizeof(ZEL_ADDITIONAL_INFO);
  PutWord(B, 0, 0x4F24);
  PutWord(B, 2, 0x5058);
  PutWord(B, 4, static_cast<uint16_t>(Total));
  PutWord(B, 6, sizeof(ZEL_HEADER));
  B[8] = ZEL_HEADER_VERSION;
  B[10] = 0x19;
  B[11] = ZEL_HEADER_STATUS_REQUEST;
  for (size_t I = 0; I < Records; I++) {
    size_t At = sizeof(ZEL_HEADER) + I * sizeof(ZEL_ADDITIONAL_INFO);
    bool Last = I + 1 == Records;
    B[At] = Last ? ZEL_ID_KRM_HANDLER : 0x03;
    PutWord(B, At + 1, sizeof(ZEL_ADDITIONAL_INFO));
    PutWord(B, At + 3, Last ? 0x8001 : 0x0000);
  }
  B[9] = static_cast<uint8_t>(0 - ZelCalculateSum8(B.data(), Total));
  B.resize(Total);
  return B;
}

void BM_AnalyzeData(benchmark::State &State) {
  const size_t Records = static_cast<size_t>(State.range(0));
  host::Platform Plat;
  mSystemTable = Plat.SystemTable();
  mZelConfigParams.Advanced = FALSE;
  static UINT8 LogBuffer[ZEL_LOG_BUFFER_SIZE];
  LogInitialize();
  mZelLog.LogBuffer = LogBuffer;
  mZelLog.LogBufferSize = sizeof(LogBuffer);

  std::vector<uint8_t> Block = ChainBlock(Records);
  BOOLEAN Result = FALSE;
  for (auto _ : State) {
    Plat.ClearConsole();
    Result = ZelAnalyzeData(Block.data(), Block.size());
    benchmark::DoNotOptimize(Result);
  }
  if (!Result) {
    State.SkipWithError("the benchmark block did not analyze as valid");
  }
  if (mZelLog.LogBuffer != LogBuffer) {
    State.SkipWithError("the log buffer was given up during the run");
  }
  State.SetItemsProcessed(static_cast<int64_t>(State.iterations() * Records));
  State.counters["time_per_record"] =
      benchmark::Counter(static_cast<double>(State.iterations() * Records),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  State.counters["console_chars"] = static_cast<double>(Plat.Console().size());

  mZelLog.LogBuffer = nullptr;
  mZelLog.LogBufferSize = 0;
  mZelLog.LogBufferUsed = 0;
  mSystemTable = nullptr;
}

BENCHMARK(BM_AnalyzeData)->Arg(8)->Arg(80)->Arg(800);

} // namespace

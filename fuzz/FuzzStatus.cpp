// Fuzz target: "ZelConfig -s" and "ZelConfig -s -a" on arbitrary contents of
// the request variable, 0 to 4200 bytes. The whole input is the variable's
// value. Both runs must finish cleanly, leave the variable as it was, report
// the read as the size demands (above the 4096-byte buffer: buffer too
// small), and write a log file that holds exactly what the console showed.
#include <cstdint>
#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "FuzzSession.h"

namespace {

constexpr size_t kMaxInput = 4200;
constexpr size_t kBufferCapacity = ZEL_MAX_DATA_SIZE_PER_STORAGE;

std::string Hex8(size_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", static_cast<unsigned>(Value));
  return Text;
}

void RunStatus(zelfuzz::Session &S, const std::vector<uint8_t> &Block, bool Advanced) {
  const std::string CommandLine = Advanced ? "ZelConfig -s -a" : "ZelConfig -s";
  const std::string LogName =
      Advanced ? "ZelConfig-s-a-20201210-153045.Log" : "ZelConfig-s-20201210-153045.Log";
  S.SetVariable(Block);
  emu::RunOutcome Outcome = S.Run(zelfuzz::Words(CommandLine), "");
  const std::string Console = S.Console();
  const std::string Where = CommandLine + " on " + std::to_string(Block.size()) + " bytes\n" + Console;

  zelfuzz::Check(!Outcome.Reset, "a status run reset the system", Where);
  zelfuzz::Check(S.Plat().CallCount(emu::Service::SetVariable) == 0, "a status run wrote the variable",
                 Where);
  auto After = S.Variable();
  zelfuzz::Check(After.has_value() && *After == Block, "a status run changed the variable", Where);

  if (Block.size() > kBufferCapacity) {
    zelfuzz::Check(zelfuzz::Contains(
                       Console, "      ERROR: EFI Variable read error, EFI Status 0x00000005 -> Buffer too "
                                "small => Increase buffer size\r\n"),
                   "a variable above the buffer size was not reported as too large", Where);
    zelfuzz::Check(zelfuzz::Contains(Console, "      WARNING: ZEL In-Band support may not be available\r\n"),
                   "a failed read gave no in-band warning", Where);
  } else {
    zelfuzz::Check(zelfuzz::Contains(Console, "      EFI Variable Read Success: ZEL Data Size = " +
                                                  Hex8(Block.size()) + " bytes\r\n"),
                   "the read did not report the variable's size", Where);
  }
  // Broken internal assumptions are reported with "=> BUG"; no block content
  // may cause one, except the empty variable, which the analysis reports as
  // a size of 0.
  if (!Block.empty()) {
    zelfuzz::Check(!zelfuzz::Contains(Console, "BUG"), "block content raised a BUG message", Where);
  }

  // The log holds the echo of the command line and then everything the
  // console shows, except the console-only line that names the file first.
  zelfuzz::Check(Console.rfind("INFO: Log Filename -> " + LogName + "\r\n", 0) == 0,
                 "the run did not name its log file", Where);
  auto Files = S.Files();
  zelfuzz::Check(Files.size() == 1 && Files[0].first == LogName, "the run did not leave exactly its log file",
                 Where);
  std::vector<std::string> Argv;
  for (const auto &W : zelfuzz::Words(CommandLine)) {
    Argv.push_back(emu::Utf16ToUtf8(W));
  }
  const std::string Expected = zelfuzz::LogFromConsole(Console, zelfuzz::EchoOf(Argv), LogName);
  zelfuzz::Check(!Expected.empty() && Files[0].second == Expected, "the log file differs from the console",
                 Where + "\n--- log file ---\n" + Files[0].second);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  if (Size > kMaxInput) {
    return 0;
  }
  zelfuzz::Session &S = zelfuzz::Session::Get();
  std::vector<uint8_t> Block(Data, Data + Size);
  RunStatus(S, Block, false);
  RunStatus(S, Block, true);
  return 0;
}

// One "ZelConfig -s" or "ZelConfig -s -a" run and the checks every status
// run must pass, whatever the variable held: no reset, no write of the
// variable, the read reported as the variable's state demands, no "BUG"
// message, and exactly one log file that holds what the console showed.
// The caller puts the variable in place and checks afterwards that it is
// unchanged in its own store.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "FuzzSession.h"
#include "ReadTailGuard.h"

namespace zelfuzz {

// How GetVariable answers the run's read of the request variable: its
// status and, on success, the data size.
struct ExpectedRead {
  EFI_STATUS Status = EFI_SUCCESS;
  size_t Size = 0;
};

// A status target's input: the first byte chooses the command line (its
// lowest bit set: "-s -a", else "-s"), the rest is the variable's content.
// An empty input is a "-s" run on no content.
struct StatusInput {
  bool Advanced = false;
  const uint8_t *Data = nullptr;
  size_t Size = 0;

  static StatusInput Of(const uint8_t *Data, size_t Size) {
    if (Size == 0) {
      return {false, Data, 0};
    }
    return {(Data[0] & 1) != 0, Data + 1, Size - 1};
  }
};

// What an input was, for the message of a failed check: its size and what
// it is, put into words only when a check fails.
struct InputName {
  size_t Size = 0;
  const char *Kind = " bytes";

  std::string Text() const { return std::to_string(Size) + Kind; }
};

// The console lines that report the read as that answer demands (a status
// at DWORD width, as the driver shows firmware results), into Lines; the
// number of lines.
inline size_t ReadLines(const ExpectedRead &Read, char (&Lines)[2][160]) {
  if (Read.Status == EFI_SUCCESS) {
    std::snprintf(Lines[0], sizeof(Lines[0]),
                  "      EFI Variable Read Success: ZEL Data Size = 0x%08X bytes\r\n",
                  static_cast<unsigned>(Read.Size));
    return 1;
  }
  std::snprintf(Lines[0], sizeof(Lines[0]), "      ERROR: EFI Variable read error, EFI Status 0x%08X%s\r\n",
                static_cast<unsigned>(Read.Status),
                Read.Status == EFI_BUFFER_TOO_SMALL ? " -> Buffer too small => Increase buffer size" : "");
  std::snprintf(Lines[1], sizeof(Lines[1]), "      WARNING: ZEL In-Band support may not be available\r\n");
  return 2;
}

inline void RunStatus(Session &S, bool Advanced, const ExpectedRead &Read, const InputName &Input) {
  // What depends only on the command line is put together once: splitting
  // and echoing it anew cost a few per cent of every run.
  struct Line {
    std::string Text;
    LogShape Shape;
    std::vector<std::u16string> Words;
  };
  auto Make = [](const std::string &Text, const std::string &LogName) {
    std::vector<std::string> Argv;
    for (const auto &Word : Words(Text)) {
      Argv.push_back(host::Utf16ToUtf8(Word));
    }
    return Line{Text, LogShape(Argv, LogName), Words(Text)};
  };
  static const Line Plain = Make("ZelConfig -s", "ZelConfig-s-20201210-153045.Log");
  static const Line Full = Make("ZelConfig -s -a", "ZelConfig-s-a-20201210-153045.Log");
  const Line &L = Advanced ? Full : Plain;
  const std::string &CommandLine = L.Text;
  const std::string &LogName = L.Shape.LogName;
  host::RunOutcome Outcome = S.Run(L.Words, "");
  const std::string &Console = S.Console();
  auto Where = [&] { return CommandLine + " on " + Input.Text() + "\n" + Console; };

  Check(!Outcome.Reset, "a status run reset the system", Where);
  Check(!ReadTailGuard::Pending(), "the run ended without closing its log or freeing its buffers", Where);
  Check(S.Plat().CallCount(host::Service::SetVariable) == 0, "a status run wrote the variable", Where);
  char Lines[2][160];
  for (size_t I = 0, N = ReadLines(Read, Lines); I < N; I++) {
    Check(Contains(Console, Lines[I]), "the read was not reported as the variable demands",
          [&] { return Lines[I] + Where(); });
  }
  // Broken internal assumptions are reported with "BUG"; no content of the
  // variable may cause one, except a read of 0 bytes, which the analysis
  // reports as a size of 0 (no UEFI variable is empty, but an efivarfs
  // file of the attribute bytes alone reads as one).
  Check((Read.Status == EFI_SUCCESS && Read.Size == 0) || !Contains(Console, "BUG"),
        "the variable's content raised a BUG message", Where);

  // The log holds the echo of the command line and then everything the
  // console shows, except the console-only line that names the file first.
  Check(Console.compare(0, L.Shape.NameLine.size(), L.Shape.NameLine) == 0,
        "the run did not name its log file", Where);
  const auto &Files = S.Files();
  Check(Files.size() == 1 && Files.begin()->first == LogName, "the run did not leave exactly its log file",
        Where);
  const std::vector<uint8_t> &Log = Files.begin()->second;
  Check(LogMatchesConsole(Log, Console, L.Shape), "the log file differs from the console",
        [&] { return Where() + "\n--- log file ---\n" + std::string(Log.begin(), Log.end()); });
}

} // namespace zelfuzz

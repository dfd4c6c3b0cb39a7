// Shared set-up of the fuzz targets: one emulated platform for the whole
// process with the driver loaded once, files held in memory,
// virtual time and a fixed clock, and the checks that every command run must
// pass. A failed check prints what it found and traps, so libFuzzer reports
// the input that caused it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "NarrowConsole.h"
#include "ZelShellCommands.h"
#include "backends/MemoryFiles.h"
#include "platform/HostPlatform.h"

// AddressSanitizer's defaults for every fuzz target (ASAN_OPTIONS still
// overrides them). A quarantine of 16 MiB instead of 256 MiB still keeps
// the blocks of the last hundreds of runs from being reused, so a late use
// of a freed block is still caught, and it spares the page faults of
// cycling through fresh memory that cost a tenth of every run. malloc does
// not fill new blocks: the platform's AllocatePool fills every pool block
// with its own pattern, and the host's own allocations need none.
extern "C" const char *__asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}

namespace zelfuzz {

[[noreturn]] inline void Fail(const std::string &What, const std::string &Detail = std::string()) {
  std::fprintf(stderr, "\n==zelfuzz== invariant violated: %s\n", What.c_str());
  if (!Detail.empty()) {
    std::fprintf(stderr, "%s\n", Detail.c_str());
  }
  std::fflush(stderr);
  __builtin_trap();
}

// What is a plain C string: the checks run on every input, and a std::string
// made of each message on every call cost an allocation apiece.
inline void Check(bool Condition, const char *What, const std::string &Detail = std::string()) {
  if (!Condition) {
    Fail(What, Detail);
  }
}

// The same with a detail that is only put together when the check fails
// (the console text, converted anew, is too costly to build on every run).
template <typename MakeDetail, typename = decltype(std::declval<MakeDetail>()())>
inline void Check(bool Condition, const char *What, MakeDetail &&Make) {
  if (!Condition) {
    Fail(What, Make());
  }
}

// Splits a UTF-8 command line at blanks into UCS-2 words.
inline std::vector<std::u16string> Words(const std::string &CommandLine) {
  std::vector<std::u16string> Out;
  std::istringstream In(CommandLine);
  std::string Word;
  while (In >> Word) {
    Out.push_back(host::Utf8ToUtf16(Word));
  }
  return Out;
}

inline uint8_t Sum8(const std::vector<uint8_t> &Data) {
  uint8_t Sum = 0;
  for (uint8_t B : Data) {
    Sum = static_cast<uint8_t>(Sum + B);
  }
  return Sum;
}

// memcmp: libFuzzer only records a comparison that differs, so a check
// that passes costs it nothing.
inline bool SameBytes(const std::vector<uint8_t> &Bytes, const std::string &Text) {
  return Bytes.size() == Text.size() &&
         (Bytes.empty() || std::memcmp(Bytes.data(), Text.data(), Text.size()) == 0);
}

class Session {
public:
  static Session &Get() {
    static Session *Instance = new Session(); // lives until the process ends
    return *Instance;
  }

  host::Platform &Plat() { return Plat_; }

  void SetVariable(const std::vector<uint8_t> &Data) {
    Plat_.PutVariable(Name(), gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, Data);
  }
  void DeleteVariable() { Plat_.DeleteVariable(Name(), gOobVbhTpmDataGuid); }
  std::optional<std::vector<uint8_t>> Variable() const {
    auto V = Plat_.FindVariable(Name(), gOobVbhTpmDataGuid);
    if (!V) {
      return std::nullopt;
    }
    return V->Data;
  }
  // True when the variable holds Data, or is absent and Data is empty (no
  // UEFI variable holds no data).
  bool VariableIs(const std::vector<uint8_t> &Data) const {
    auto V = Plat_.FindVariable(Name(), gOobVbhTpmDataGuid);
    return V ? !Data.empty() && V->Data == Data : Data.empty();
  }

  // Runs one command line through the shell's dispatch and checks what
  // every run must leave behind: no pool block allocated, every freed block
  // zero, no unknown free, no file handle open, and no halt.
  host::RunOutcome Run(const std::vector<std::u16string> &Argv, const std::string &Keys) {
    // Each run starts with no files, so that it does not depend on what
    // earlier inputs left (the shell does not truncate a file it opens).
    Files_->Clear();
    Console_->Clear();
    Plat_.ClearDebug();
    Plat_.ClearFreedBlocks();
    Plat_.ResetCallCounts();
    // A fresh key script for every run, except that a run without keys
    // after one without keys keeps the empty script: nothing consumed it.
    if (!Keys.empty() || KeysGiven_) {
      Plat_.SetKeyScript(Keys);
      KeysGiven_ = !Keys.empty();
    }
    size_t UnknownBefore = Plat_.UnknownFrees();
    host::RunOutcome Outcome = Plat_.Execute(Argv);

    Check(!Outcome.Halted, "the command halted", [&] { return Console(); });
    Check(Outcome.Reset || Outcome.Status == 0, "the command did not return EFI_SUCCESS",
          [&] { return "status " + std::to_string(Outcome.Status) + "\n" + Console(); });
    Check(Plat_.LiveBlockCount() == 0, "pool memory left allocated",
          [&] { return std::to_string(Plat_.LiveBlockCount()) + " block(s)"; });
    for (const auto &Block : Plat_.FreedBlocks()) {
      Check(Block.WasZero, "a pool block was freed without being cleared",
            [&] { return std::to_string(Block.Size) + " bytes"; });
    }
    Check(Plat_.UnknownFrees() == UnknownBefore, "FreePool of memory that was not allocated");
    Check(Plat_.OpenFileCount() == 0, "a file handle was left open");
    return Outcome;
  }

  // The console text as UTF-8, valid until the next run.
  const std::string &Console() { return Console_->Text(); }

  // The files the run left, by name, with their contents.
  const std::map<std::string, std::vector<uint8_t>> &Files() const { return Files_->Files(); }

private:
  // The request variable's name, made once.
  static const std::u16string &Name() {
    static const std::u16string Text = u"OobVbhTpmData";
    return Text;
  }

  Session() {
    // Files live in memory: a run costs no host file I/O.
    auto Files = std::make_unique<host::MemoryFiles>();
    Files_ = Files.get();
    Plat_.UseFiles(std::move(Files));
    auto Console = std::make_unique<NarrowConsole>();
    Console_ = Console.get();
    Plat_.UseConsole(std::move(Console));
    Plat_.SetVirtualTime(true);
    Plat_.SetFixedTime("2020-12-10T15:30:45");
    Check(Plat_.LoadDriver() == EFI_SUCCESS, "the driver did not load");
  }

  host::Platform Plat_;
  host::MemoryFiles *Files_ = nullptr; // owned by Plat_
  NarrowConsole *Console_ = nullptr;   // owned by Plat_
  bool KeysGiven_ = false;             // the last run's key script was not empty
};

} // namespace zelfuzz

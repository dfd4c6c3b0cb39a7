// Shared set-up of the fuzz targets: one emulated platform for the whole
// process with the driver loaded once, fs0: mapped to a temporary directory,
// virtual time and a fixed clock, and the checks that every command run must
// pass. A failed check prints what it found and traps, so libFuzzer reports
// the input that caused it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace zelfuzz {

[[noreturn]] inline void Fail(const std::string &What, const std::string &Detail = std::string()) {
  std::fprintf(stderr, "\n==zelfuzz== invariant violated: %s\n", What.c_str());
  if (!Detail.empty()) {
    std::fprintf(stderr, "%s\n", Detail.c_str());
  }
  std::fflush(stderr);
  __builtin_trap();
}

inline void Check(bool Condition, const std::string &What, const std::string &Detail = std::string()) {
  if (!Condition) {
    Fail(What, Detail);
  }
}

// The same with a detail that is only put together when the check fails
// (the console text, converted anew, is too costly to build on every run).
template <typename MakeDetail, typename = decltype(std::declval<MakeDetail>()())>
inline void Check(bool Condition, const std::string &What, MakeDetail &&Make) {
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
    Out.push_back(emu::Utf8ToUtf16(Word));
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

class Session {
public:
  static Session &Get() {
    static Session *Instance = new Session(); // lives until the process ends
    return *Instance;
  }

  emu::Platform &Plat() { return Plat_; }
  const std::string &Root() const { return Root_; }

  void SetVariable(const std::vector<uint8_t> &Data) {
    Plat_.PutVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, Data);
  }
  void DeleteVariable() { Plat_.DeleteVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid); }
  std::optional<std::vector<uint8_t>> Variable() const {
    auto V = Plat_.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    if (!V) {
      return std::nullopt;
    }
    return V->Data;
  }

  // Runs one command line through the shell's dispatch and checks what
  // every run must leave behind: no pool block allocated, every freed block
  // zero, no unknown free, no file handle open, and no halt.
  emu::RunOutcome Run(const std::vector<std::u16string> &Argv, const std::string &Keys) {
    ClearDirectory();
    Plat_.ClearConsole();
    Plat_.ClearDebug();
    Plat_.ClearFreedBlocks();
    Plat_.ResetCallCounts();
    Plat_.SetKeyScript(Keys);
    size_t UnknownBefore = Plat_.UnknownFrees();
    emu::RunOutcome Outcome = Plat_.Execute(Argv);

    Check(!Outcome.Halted, "the command halted", [&] { return Console(); });
    Check(Outcome.Reset || Outcome.Status == 0, "the command did not return EFI_SUCCESS",
          [&] { return "status " + std::to_string(Outcome.Status) + "\n" + Console(); });
    Check(Plat_.LiveBlockCount() == 0, "pool memory left allocated",
          std::to_string(Plat_.LiveBlockCount()) + " block(s)");
    for (const auto &Block : Plat_.FreedBlocks()) {
      Check(Block.WasZero, "a pool block was freed without being cleared",
            std::to_string(Block.Size) + " bytes");
    }
    Check(Plat_.UnknownFrees() == UnknownBefore, "FreePool of memory that was not allocated");
    Check(Plat_.OpenFileCount() == 0, "a file handle was left open");
    return Outcome;
  }

  std::string Console() const { return Plat_.ConsoleUtf8(); }

  // The regular files in fs0:'s root, with their contents.
  std::vector<std::pair<std::string, std::string>> Files() const {
    std::vector<std::pair<std::string, std::string>> Out;
    std::error_code Ec;
    for (const auto &E : std::filesystem::directory_iterator(Root_, Ec)) {
      if (E.is_regular_file(Ec)) {
        std::ifstream In(E.path(), std::ios::binary);
        std::ostringstream Text;
        Text << In.rdbuf();
        Out.push_back({E.path().filename().string(), Text.str()});
      }
    }
    return Out;
  }

private:
  Session() {
    // A memory file system keeps the log file writes of every run cheap.
    std::error_code Ec;
    std::string Base = std::filesystem::is_directory("/dev/shm", Ec) ? "/dev/shm" : "/tmp";
    std::string Template = Base + "/zelfuzz-XXXXXX";
    char *Dir = mkdtemp(Template.data());
    if (Dir == nullptr) {
      Fail("mkdtemp failed");
    }
    Root_ = Dir;
    // The directory goes when the process ends normally; a crash leaves it
    // behind, which is harmless.
    static std::string Cleanup;
    Cleanup = Root_;
    std::atexit([] {
      std::error_code Ec;
      std::filesystem::remove_all(Cleanup, Ec);
    });
    Plat_.SetVirtualTime(true);
    Plat_.SetFixedTime("2020-12-10T15:30:45");
    Plat_.MapDrive("fs0", Root_);
    Plat_.SetCurrentDirectory("fs0:\\");
    Check(Plat_.LoadDriver() == EFI_SUCCESS, "the driver did not load");
  }

  // Each run starts with an empty fs0: so that it does not depend on the
  // files earlier inputs left (the emulated shell does not truncate files).
  void ClearDirectory() {
    std::error_code Ec;
    for (const auto &E : std::filesystem::directory_iterator(Root_, Ec)) {
      std::filesystem::remove_all(E.path(), Ec);
    }
  }

  emu::Platform Plat_;
  std::string Root_;
};

} // namespace zelfuzz

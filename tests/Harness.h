// Test fixture: an emulated platform with the driver loaded, fs0: mapped to
// a fresh temporary directory, virtual time and a fixed clock, and helpers
// to run command lines and read back the console, the log files and the
// request variable.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "ZelShellCommands.h"
#include "platform/HostPlatform.h"

namespace zeltest {

// The shell words that start one of the built executables: in a cross build
// it runs under the emulator (qemu-user and its options, words without
// blanks), as CTest runs the tests themselves, since the host cannot start
// the executable on its own.
inline std::string ExeWords(const std::string &Exe) {
  std::string Emulator = ZEL_TEST_EMULATOR;
  std::string Words = "'" + Exe + "'";
  return Emulator.empty() ? Words : Emulator + " " + Words;
}

// Whether a forked child runs here: under qemu-aarch64 7.2 a dynamically
// linked program's child spins before its first instruction of its own
// (no system call, for ever), so a test that forks would only time out.
// The child is given three seconds to exit and killed otherwise.
inline bool ForkedChildRuns() {
  pid_t Child = fork();
  if (Child == 0) {
    _exit(0);
  }
  if (Child < 0) {
    return false;
  }
  auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < Until) {
    if (waitpid(Child, nullptr, WNOHANG) == Child) {
      return true;
    }
    usleep(10000);
  }
  kill(Child, SIGKILL);
  waitpid(Child, nullptr, 0);
  return false;
}

#define ZEL_SKIP_UNLESS_FORK_RUNS()                                                                          \
  if (!zeltest::ForkedChildRuns()) {                                                                         \
    GTEST_SKIP()                                                                                             \
        << "a forked child does not run under this emulator (qemu-user); the native build checks this";      \
  }

// "a\nb\n" -> "a\r\nb\r\n": the program's texts use LF, the console and the
// log get CR LF.
inline std::string Crlf(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    if (C == '\n') {
      Out += '\r';
    }
    Out += C;
  }
  return Out;
}

// Splits a command line at blanks (no quoting; the tests need none).
inline std::vector<std::u16string> Words(const std::string &CommandLine) {
  std::vector<std::u16string> Out;
  std::istringstream In(CommandLine);
  std::string Word;
  while (In >> Word) {
    Out.push_back(host::Utf8ToUtf16(Word));
  }
  return Out;
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> Values) {
  std::vector<uint8_t> Out;
  for (int V : Values) {
    Out.push_back(static_cast<uint8_t>(V));
  }
  return Out;
}

// "24 4F 58 50 ..." -> bytes.
inline std::vector<uint8_t> Hex(const std::string &Text) {
  std::vector<uint8_t> Out;
  std::istringstream In(Text);
  std::string Byte;
  while (In >> Byte) {
    Out.push_back(static_cast<uint8_t>(std::stoul(Byte, nullptr, 16)));
  }
  return Out;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class TempDir {
public:
  explicit TempDir(const std::string &Prefix) {
    std::string Template = "/tmp/" + Prefix + "-XXXXXX";
    if (mkdtemp(Template.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    Path_ = Template;
  }
  ~TempDir() {
    std::error_code Ec;
    if (!Path_.empty()) {
      std::filesystem::remove_all(Path_, Ec);
    }
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &Path() const { return Path_; }

private:
  std::string Path_;
};

class Harness {
public:
  Harness() {
    Plat.SetVirtualTime(true);
    Plat.SetFixedTime("2020-12-10T15:30:45");
    Plat.SetKeyScript("");
    Plat.MapDrive("fs0", Root);
    Plat.SetCurrentDirectory("fs0:\\");
    EXPECT_EQ(EFI_SUCCESS, Plat.LoadDriver());
    Plat.ClearDebug();
  }

  ~Harness() {
    if (Plat.DriverLoaded()) {
      Plat.UnloadDriver();
    }
  }

  // Runs one command line through the shell's dispatch; the console text of
  // earlier runs is cleared first.
  host::RunOutcome Run(const std::string &CommandLine) {
    Plat.ClearConsole();
    return Plat.Execute(Words(CommandLine));
  }

  std::string Console() const { return Plat.ConsoleUtf8(); }

  void SetVar(const std::vector<uint8_t> &Data) {
    Plat.PutVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, Data);
  }
  std::optional<std::vector<uint8_t>> Var() const {
    auto V = Plat.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    if (!V) {
      return std::nullopt;
    }
    return V->Data;
  }

  // Contents of a file below fs0:'s root; empty optional when absent.
  std::optional<std::string> ReadFile(const std::string &Relative) const {
    std::ifstream In(Root + "/" + Relative, std::ios::binary);
    if (!In) {
      return std::nullopt;
    }
    std::ostringstream Out;
    Out << In.rdbuf();
    return Out.str();
  }

  // Names of the regular files in a directory below fs0:'s root.
  std::vector<std::string> Files(const std::string &Relative = "") const {
    std::vector<std::string> Out;
    std::error_code Ec;
    for (const auto &E : std::filesystem::directory_iterator(Root + "/" + Relative, Ec)) {
      if (E.is_regular_file()) {
        Out.push_back(E.path().filename().string());
      }
    }
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  host::Platform Plat;

private:
  TempDir Dir_{"zeltest"};

public:
  const std::string Root = Dir_.Path();
};

} // namespace zeltest

// The rules that keep zelconfig safe as root, each checked where breaking it
// would show: the log file made only if its name is free, one writer at a
// time from before the pending check, --wait counted in seconds, the
// documented exit numbers, the old variable put back after a short write on
// efivarfs, and Secure Boot's state exported as its value. The exit numbers
// are written as the manual gives them, not through the code's constants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "backends/Clocks.h"
#include "backends/EfivarfsFormat.h"
#include "backends/EfivarfsVariables.h"
#include "backends/ScriptKeys.h"
#include "sim/SimFirmware.h"
#include "sim/SimProfile.h"
#include "zelconfig/ZelconfigRun.h"

namespace fs = std::filesystem;

namespace {

const char *const kVarFile = "OobVbhTpmData-2a8ec022-11d0-43bb-a718-f0082239d8d0";
const char *const kSecureBootFile = "SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The log of "-s -z DIR" at the fixed clock's time.
const char *const kStatusLog = "ZelConfig-s-z-20201210-153045.Log";
// A KRM request as -t 19 -p 1 forms it: Task bit 7 clear, so pending.
const char *const kPendingKrm = "24 4F 58 50 25 00 20 00 02 FA 19 FF 00 00 00 00 00 00 00 00 00 00 00 00 "
                                "00 00 00 00 00 00 00 00 06 05 00 01 80";

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::ostringstream Out;
  Out << In.rdbuf();
  return In ? Out.str() : "<absent>";
}

void Store(const std::string &Path, const std::string &Bytes) {
  std::ofstream(Path, std::ios::binary | std::ios::trunc) << Bytes;
}

std::string FileBytes(const std::vector<uint8_t> &Data) {
  std::vector<uint8_t> Bytes = host::EncodeEfivarfsFile(7, Data);
  return std::string(Bytes.begin(), Bytes.end());
}

std::vector<uint8_t> Discovery() {
  std::string Error;
  return zelsim::DiscoveryAnswer(*zelsim::LoadProfile("default", &Error));
}

class SafetyRules : public ::testing::Test {
protected:
  SafetyRules() {
    fs::create_directories(Efivars);
    fs::create_directories(Logs);
    Store(Efivars + "/" + kSecureBootFile, std::string("\x06\x00\x00\x00\x01", 5));
    Store(Efivars + "/" + kVarFile, FileBytes(Discovery()));
    Env.Uid = [] { return 0u; };
    // No log directory: logs go to the current directory.
    Env.LogDirectory = Dir.Path() + "/var-log-zelconfig";
    Env.MakeClock = [] {
      EFI_TIME Time{};
      host::FixedClock::Parse("2020-12-10T15:30:45", &Time);
      auto C = std::make_unique<host::FixedClock>(Time);
      C->Virtual = true;
      return C;
    };
    Env.Keys = [] { return std::make_unique<host::ScriptKeys>(""); };
  }

  struct Result {
    int Status = -1;
    std::string Out, Err;
  };
  Result Run(std::vector<std::string> Args) {
    Args.insert(Args.begin(), {"--efivars", Efivars});
    std::ostringstream Out, Err;
    Result R;
    R.Status = zelconfig::RunZelconfig(Args, Env, Out, Err);
    R.Out = Out.str();
    R.Err = Err.str();
    return R;
  }
  std::string Variable() { return Slurp(Efivars + "/" + kVarFile); }

  // -t 19 -p 1 on a directory the back end takes for efivarfs (and whose
  // variable is immutable but for the change), its calls changed by Change: the run fails (exit 3) with Note,
  // then ZelConfig's own line, on stderr.
  void ExpectFailedEfivarfsWrite(const std::function<void(host::EfivarfsCalls &)> &Change,
                                 const std::string &Note) {
    Env.Calls = [this, &Change] {
      host::EfivarfsCalls C = host::EfivarfsCalls::System();
      C.IsEfivarfs = [](int) { return 1; };
      // As efivarfs: the variable is immutable but for the change.
      C.Ioctl = [this](int, unsigned long Request, int *Value) {
        if (Request == FS_IOC_GETFLAGS) {
          *Value = EfivarfsFlags;
        } else {
          EfivarfsFlags = *Value;
        }
        return 0;
      };
      Change(C);
      return C;
    };
    Result R = Run({"-t", "19", "-p", "1", "-n", "-z", Logs});
    EXPECT_EQ(3, R.Status);
    EXPECT_EQ("zelconfig: " + Efivars + "/" + kVarFile + Note +
                  "\nzelconfig: ERROR: EFI Variable write error, EFI Status 0x00000007\n",
              R.Err);
  }

  // Holds the writers' lock of the plain directory, as another writer would.
  struct HeldLock {
    explicit HeldLock(const std::string &Dir) : Fd(open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
      EXPECT_EQ(0, flock(Fd, LOCK_EX));
    }
    ~HeldLock() { Release(); }
    void Release() {
      if (Fd >= 0) {
        close(Fd);
        Fd = -1;
      }
    }
    int Fd;
  };

  zeltest::TempDir Dir{"zel-safety"};
  std::string Efivars = Dir.Path() + "/efivars";
  std::string Logs = Dir.Path() + "/logs";
  zelconfig::Environment Env;
  int EfivarfsFlags = FS_IMMUTABLE_FL; // the flags of the variable ExpectFailedEfivarfsWrite's calls show
};

// A regular file that holds the log's name and cannot be removed (here a
// file bind-mounted over it, in a mount namespace of the test's own) is not
// this run's log: it is not opened, nothing is written through it, and the
// run does not end in success.
TEST_F(SafetyRules, LogNameHeldByAnotherFileIsNotWrittenThrough) {
  ZEL_SKIP_UNLESS_FORK_RUNS();
  const std::string Held = Dir.Path() + "/held";
  const std::string Log = Logs + "/" + kStatusLog;
  Store(Held, "someone else's file\n");
  Store(Log, "");
  const std::string Report = Dir.Path() + "/report";
  pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(Held.c_str(), Log.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(77);
    }
    Result R = Run({"-s", "-z", Logs + "/"});
    std::ofstream(Report) << R.Status << "\n" << R.Err;
    _exit(0);
  }
  int Wait = 0;
  ASSERT_EQ(Child, waitpid(Child, &Wait, 0));
  ASSERT_TRUE(WIFEXITED(Wait));
  if (WEXITSTATUS(Wait) == 77) {
    GTEST_SKIP() << "no mount namespace with bind mounts here (needs root and CAP_SYS_ADMIN)";
  }
  EXPECT_EQ("4\nzelconfig: " + Log + " already exists: not replaced\n" +
                "zelconfig: the run succeeded but its log file was not written (" + Log + ")\n",
            Slurp(Report));
  EXPECT_EQ("someone else's file\n", Slurp(Held));
}

// The lock is taken before the pending check: a writer that waited for it
// sees the request the lock's holder stored meanwhile, refuses with exit 5
// and leaves that request in place.
TEST_F(SafetyRules, WriterThatWaitedSeesTheRequestStoredMeanwhile) {
  // Under qemu-user the run on the second thread never returns (it spins
  // after the lock is let go; the cause is the emulator's, not found yet),
  // so the cross build leaves the lock's order to the native run.
  if (std::string(ZEL_TEST_EMULATOR) != "") {
    GTEST_SKIP() << "the waiting writer hangs under this emulator; the native build checks this";
  }
  const std::string Pending = FileBytes(zeltest::Hex(kPendingKrm));
  HeldLock Lock(Efivars);
  Result Waited;
  std::thread Writer([&] { Waited = Run({"--wait", "20", "-t", "19", "-p", "1", "-n", "-z", Logs}); });
  // Long enough for the writer to reach the lock (it has nothing to read
  // before it); the other writer stores its request and lets go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Store(Efivars + "/" + kVarFile, Pending);
  Lock.Release();
  Writer.join();
  EXPECT_EQ(5, Waited.Status);
  EXPECT_EQ("", Waited.Out);
  EXPECT_EQ("zelconfig: a request for task 0x19 (KRM Handler) is stored and not performed yet: reboot to let "
            "the platform firmware perform it and check with zelconfig -s, or give --replace-pending to "
            "replace it; nothing was written\n",
            Waited.Err);
  EXPECT_EQ(Pending, Variable());
}

// --wait counts seconds: a lock held past --wait 1 is given up after about a
// second (not a millisecond), with exit 6 and nothing written. The time is
// measured, so the bound is generous on a busy machine only upwards.
TEST_F(SafetyRules, LockWaitIsInSecondsAndEndsInExitSix) {
  const std::string Old = Variable();
  HeldLock Lock(Efivars);
  auto Start = std::chrono::steady_clock::now();
  Result R = Run({"--wait", "1", "-t", "19", "-p", "1", "-n"});
  auto Waited = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Waited, std::chrono::milliseconds(900));
  EXPECT_EQ(6, R.Status);
  EXPECT_EQ("zelconfig: another zelconfig -t is writing the variable (lock " + Efivars +
                "); gave up after 1 s (--wait SECONDS): nothing written\n",
            R.Err);
  EXPECT_EQ(Old, Variable());
}

// The exit numbers of zelconfig(8), each from a run that ends that way.
TEST_F(SafetyRules, ExitNumbersAreTheDocumentedOnes) {
  const struct {
    const char *What;
    std::vector<std::string> Args;
    int Exit;
  } Cases[] = {
      {"success", {"-s", "-z", Logs}, 0},
      {"zelconfig's own option", {"--frobnicate"}, 2},
      {"a parser message", {"-s", "-q"}, 2},
      {"the log not written", {"-s", "-z", Dir.Path() + "/missing/"}, 4},
      {"-t without root", {"-t", "19", "-p", "1", "-n"}, 1},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.What);
    if (std::string(Case.What) == "-t without root") {
      Env.Uid = [] { return 1000u; };
    }
    Result R = Run(Case.Args);
    EXPECT_EQ(Case.Exit, R.Status) << R.Err;
  }
  Env.Uid = [] { return 0u; };
  fs::remove(Efivars + "/" + kVarFile);
  EXPECT_EQ(3, Run({"-s", "-z", Logs}).Status) << "no variable";
  Store(Efivars + "/" + kVarFile, FileBytes(zeltest::Hex(kPendingKrm)));
  EXPECT_EQ(5, Run({"-t", "19", "-p", "1", "-n", "-z", Logs}).Status) << "a pending request";
}

// On efivarfs every write() replaces the whole variable: after a short one,
// the variable would hold a cut-off block. The old content is written back,
// and the run fails (exit 3) with the one line that says so.
TEST_F(SafetyRules, EfivarfsShortWriteIsRolledBack) {
  const std::string Old = Variable();
  std::vector<size_t> Writes;
  ExpectFailedEfivarfsWrite(
      [&Writes](host::EfivarfsCalls &C) {
        // As efivarfs: each write() is the variable's whole new content.
        C.Write = [&Writes](int Fd, const void *Buffer, size_t Count) -> ssize_t {
          Writes.push_back(Count);
          size_t Taken = Writes.size() == 1 ? Count / 2 : Count;
          if (ftruncate(Fd, 0) != 0 || pwrite(Fd, Buffer, Taken, 0) != static_cast<ssize_t>(Taken)) {
            return -1;
          }
          return static_cast<ssize_t>(Taken);
        };
      },
      ": short write: 20 of 41 bytes; the variable is put back as it was");
  EXPECT_EQ((std::vector<size_t>{41, Old.size()}), Writes);
  EXPECT_EQ(Old, Variable());
  EXPECT_EQ(FS_IMMUTABLE_FL, EfivarfsFlags);
}

// The other ways a write on efivarfs goes wrong leave no trace: a file put
// in the variable's place between the look and the write (so not the one
// whose content would be put back) is not written at all, and a variable
// that was not there before is not left behind half made.
TEST_F(SafetyRules, EfivarfsWriteThatCannotBeFinishedLeavesNoTrace) {
  const std::string Path = Efivars + "/" + kVarFile;
  const std::string Planted = std::string("\x07\x00\x00\x00", 4) + "planted";
  Store(Efivars + "/planted", Planted);
  ExpectFailedEfivarfsWrite(
      [](host::EfivarfsCalls &C) {
        C.Open = [Real = C.Open](int Dir, const char *Name, int Flags, mode_t Mode) {
          if ((Flags & O_ACCMODE) == O_WRONLY) {
            renameat(Dir, "planted", Dir, Name);
          }
          return Real(Dir, Name, Flags, Mode);
        };
      },
      " changed while it was opened: not written");
  EXPECT_EQ(Planted, Variable());

  // A new variable (ZelConfig's -t always finds one, so the back end itself).
  fs::remove(Path);
  host::EfivarfsCalls Failing = host::EfivarfsCalls::System();
  Failing.IsEfivarfs = [](int) { return 1; };
  Failing.Write = [](int, const void *, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  host::EfivarfsVariables Vars(Efivars, Failing);
  EXPECT_EQ(EFI_DEVICE_ERROR, Vars.Set(u"OobVbhTpmData", gOobVbhTpmDataGuid, 7, {1, 2, 3}));
  EXPECT_EQ("<absent>", Variable());
}

// zelconfig_secure_boot is the SecureBoot variable's value: the whole
// exposition of a machine with Secure Boot off is that of the same machine
// with it on but for that one sample; unknown, the metric is left out.
TEST_F(SafetyRules, SecureBootMetricIsTheVariablesValue) {
  const std::string Path = Efivars + "/" + kSecureBootFile;
  Result On = Run({"--prometheus", "-s", "-z", Logs});
  Store(Path, std::string("\x06\x00\x00\x00\x00", 5));
  Result Off = Run({"--prometheus", "-s", "-z", Logs});
  fs::remove(Path);
  Result Unknown = Run({"--prometheus", "-s", "-z", Logs});
  const std::string Sample = "\nzelconfig_secure_boot 1\n";
  size_t At = On.Out.find(Sample);
  ASSERT_NE(std::string::npos, At) << On.Out;
  std::string WantOff = On.Out;
  WantOff.replace(At, Sample.size(), "\nzelconfig_secure_boot 0\n");
  // Unknown, the family is left out: its help, its type and its sample.
  std::string WantUnknown = On.Out;
  size_t Family = WantUnknown.find("# HELP zelconfig_secure_boot ");
  ASSERT_NE(std::string::npos, Family);
  WantUnknown.erase(Family, At + Sample.size() - Family);
  EXPECT_EQ(0, Off.Status);
  EXPECT_EQ(WantOff, Off.Out);
  EXPECT_EQ(WantUnknown, Unknown.Out);
}

} // namespace

#include "zelconfig/ZelconfigRun.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "backends/Clocks.h"
#include "backends/EfivarfsFormat.h"
#include "backends/FdKeys.h"
#include "backends/HostFiles.h"
#include "backends/ResetActions.h"
#include "backends/StreamConsole.h"
#include "platform/HostPlatform.h"
#include "render/ZelReportModel.h"
#include "zelconfig/ZelconfigOptions.h"
#include "zelconfig/ZelconfigRequests.h"
#include "zelconfig/ZelconfigSteps.h"

namespace fs = std::filesystem;

namespace zelconfig {

namespace {

constexpr const char *kSelf = "zelconfig: ";
constexpr const char *kEfivarsMount = "/sys/firmware/efi/efivars";
// The writers' lock for the real efivarfs: a root-only file in a directory
// only root may write (so no one else can plant it, open it or hold it).
constexpr const char *kLockDirectory = "/run";
constexpr const char *kLockName = "zelconfig.lock";

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

bool IsTaskWord(const std::string &Word) {
  return Word == "-t" || Word == "-T";
}

bool MountedEfivarfs(const std::string &Dir) {
  struct statfs Info {};
  return statfs(Dir.c_str(), &Info) == 0 && static_cast<long>(Info.f_type) == host::kEfivarfsMagic;
}

// A plain --efivars directory (not efivarfs) of the user's own, closed to
// other writers: its owner may write its variables without root.
bool OwnPlainDirectory(const Options &O, const Environment &Env, unsigned Uid) {
  struct stat Info {};
  auto IsEfivarfs = Env.IsEfivarfs ? Env.IsEfivarfs : MountedEfivarfs;
  return O.EfivarsGiven && !IsEfivarfs(O.Efivars) && ::stat(O.Efivars.c_str(), &Info) == 0 &&
         S_ISDIR(Info.st_mode) && Info.st_uid == Uid && (Info.st_mode & 022) == 0;
}

// The environment errors: one clear line each, before anything is touched.
bool CheckEnvironment(const Options &O, const Environment &Env, std::ostream &Err) {
  std::error_code Ec;
  if (O.EfivarsGiven) {
    if (!fs::is_directory(O.Efivars, Ec)) {
      Err << kSelf << "--efivars " << O.Efivars << ": no such directory\n";
      return false;
    }
  } else {
    if (!fs::is_directory(Env.SysRoot + "/sys/firmware/efi", Ec)) {
      Err << kSelf << "this system was not booted with UEFI (there is no /sys/firmware/efi)\n";
      return false;
    }
    auto IsEfivarfs = Env.IsEfivarfs ? Env.IsEfivarfs : MountedEfivarfs;
    if (!IsEfivarfs(Env.SysRoot + kEfivarsMount)) {
      Err << kSelf << "efivarfs is not mounted on " << kEfivarsMount
          << "; mount it with: mount -t efivarfs efivarfs " << kEfivarsMount << "\n";
      return false;
    }
  }
  unsigned Uid = Env.Uid ? Env.Uid() : static_cast<unsigned>(geteuid());
  for (size_t I = 0; I < O.Command.size(); I++) {
    if (O.Command[I] == "-z" || O.Command[I] == "-Z") {
      I++; // a directory, whatever it is called
    } else if (IsTaskWord(O.Command[I]) && Uid != 0 && !OwnPlainDirectory(O, Env, Uid)) {
      Err << kSelf << "-t writes the request variable and needs root (try: sudo zelconfig ...)\n";
      return false;
    }
  }
  return true;
}

// The lock every -t holds from before it first reads the variable until
// the run's end, so that one writer at a time reads, writes and sets the
// flags back. On efivarfs it is /run/zelconfig.lock: a variable's file or
// the efivarfs directory could be opened, and so locked, by any user. In a
// plain directory (tests, the simulator, fleet fixtures) it is the
// directory itself. Readers take no lock: a plain directory's variable is
// replaced by a rename, and efivarfs hands over a variable in one read.
class WriterLock {
public:
  WriterLock() = default;
  ~WriterLock() {
    if (Fd_ >= 0) {
      ::close(Fd_);
    }
  }
  WriterLock(const WriterLock &) = delete;
  WriterLock &operator=(const WriterLock &) = delete;

  // 0 once the lock is held; else the exit status, after one line on Err.
  int Take(const Options &O, std::ostream &Err) {
    std::string Where = O.Efivars;
    int Dir = ::open(O.Efivars.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Dir < 0) {
      Err << kSelf << "--efivars " << O.Efivars << ": cannot open: " << std::strerror(errno) << "\n";
      return kExitEnvironment;
    }
    struct statfs Mount {};
    // A system without /run (an initramfs, a rescue shell) has no other
    // users to fear: there the directory is the lock too.
    int Run = -1;
    if (::fstatfs(Dir, &Mount) == 0 && static_cast<long>(Mount.f_type) == host::kEfivarfsMagic &&
        ((Run = ::open(kLockDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0 || errno != ENOENT)) {
      Where = std::string(kLockDirectory) + "/" + kLockName;
      ::close(Dir);
      Fd_ = Run < 0 ? -1
                    : ::openat(Run, kLockName,
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
      int Errno = errno;
      if (Run >= 0) {
        ::close(Run);
      }
      struct stat Info {};
      if (Fd_ < 0 || ::fstat(Fd_, &Info) != 0 || !S_ISREG(Info.st_mode)) {
        Err << kSelf << "the writers' lock " << Where
            << " cannot be used: " << (Fd_ < 0 ? std::strerror(Errno) : "not a regular file") << "\n";
        return kExitEnvironment;
      }
    } else {
      Fd_ = Dir;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point Deadline = Clock::now() + std::chrono::seconds(O.Wait);
    for (auto Nap = std::chrono::milliseconds(1);; Nap = std::min(Nap * 2, std::chrono::milliseconds(50))) {
      if (::flock(Fd_, LOCK_EX | LOCK_NB) == 0) {
        return 0;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EWOULDBLOCK) {
        Err << kSelf << "cannot lock " << Where << ": " << std::strerror(errno) << "\n";
        return kExitEnvironment;
      }
      Clock::time_point Now = Clock::now();
      if (Now >= Deadline) {
        Err << kSelf << "another zelconfig -t is writing the variable (lock " << Where << "); gave up after "
            << O.Wait << " s (--wait SECONDS): nothing written\n";
        return kExitLocked;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(Nap, Deadline - Now));
    }
  }

private:
  int Fd_ = -1;
};

struct ExitOf {
  zelrender::Outcome Of;
  int Status;
};
constexpr ExitOf kExitStatuses[] = {
    {zelrender::Outcome::Success, 0},
    {zelrender::Outcome::Rejected, kExitUsage},
    {zelrender::Outcome::Failed, kExitFailed},
};

// The run's exit status from its reports; a command that did not even end
// in success (no system table) failed whatever it reported.
int ExitStatusOf(const zelrender::Model &Run, SHELL_STATUS ShellStatus) {
  zelrender::Outcome Of = ShellStatus != 0 ? zelrender::Outcome::Failed : zelrender::OutcomeOf(Run);
  for (const ExitOf &E : kExitStatuses) {
    if (E.Of == Of) {
      return E.Status;
    }
  }
  return kExitFailed;
}

} // namespace

std::vector<std::u16string> CommandWords(const Options &O) {
  std::vector<std::u16string> Argv{u"ZelConfig"};
  for (const auto &Word : O.Command) {
    Argv.push_back(host::Utf8ToUtf16(Word));
  }
  return Argv;
}

bool WantsKeys(const std::vector<std::string> &Args) {
  Options O;
  std::string Error;
  return ParseOptions(Args, &O, &Error) && !O.Help && !O.Version && !O.NoKeyInput;
}

namespace {

// One run; *Checked is set once --check's line has been printed and the
// exit status is its state.
int RunOnce(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
            std::ostream &Err, bool *Checked) {
  Options O;
  std::string Error;
  if (!ParseOptions(Args, &O, &Error)) {
    Err << kSelf << Error << "\n";
    return kExitUsage;
  }
  if (O.Help) {
    Out << HelpText();
    return 0;
  }
  if (O.Version) {
    Out << "zelconfig " << ZEL_VERSION << "\n";
    return 0;
  }
  if (O.History) {
    return PrintHistory(O, Env, Out, Err);
  }
  bool TaskWord = false;
  for (const auto &Word : O.Command) {
    TaskWord = TaskWord || IsTaskWord(Word);
  }
  if (O.Wait < 0) {
    Err << kSelf << "option --wait takes a whole number of seconds (0 to 86400)\n";
    return kExitUsage;
  }
  if (O.RenderGiven > 1) {
    Err << kSelf << "give one of --json, --prometheus, --summary and --check\n";
    return kExitUsage;
  }
  if ((O.Render == "prometheus" || O.Render == "summary" || O.Render == "check") && TaskWord) {
    Err << kSelf << "--" << O.Render << " shows a status: use it with -s, not with -t\n";
    return kExitUsage;
  }
  std::vector<std::u16string> Argv = CommandWords(O);
  // A command line that reads or writes nothing (-h, or one the parser
  // refuses) runs anywhere: on a build box, in a container, under BIOS.
  Parsed Command = ParseCommand(Argv);
  if ((Command.Status || Command.Task) && !CheckEnvironment(O, Env, Err)) {
    return kExitEnvironment;
  }
  // -t: one writer at a time. Held from here, before the variable is first
  // read, to the run's end.
  WriterLock Lock;
  if (Command.Task) {
    if (int Locked = Lock.Take(O, Err)) {
      return Locked;
    }
  }

  // With a document to print, stdout carries only the document; the log
  // file is written as always.
  std::ostream Discard(nullptr);
  std::ostream &Console = O.Render.empty() ? Out : Discard;

  host::Platform Plat;
  auto Store = std::make_unique<host::EfivarfsVariables>(
      O.Efivars, Env.Calls ? Env.Calls() : host::EfivarfsCalls::System());
  Store->Note = [&Err](const std::string &Line) { Err << kSelf << Line << "\n"; };
  host::EfivarfsVariables &Variables = *Store;
  Plat.UseVariables(std::move(Store));
  Plat.UseConsole(std::make_unique<host::StreamConsole>(Console, host::StreamConsole::LineEnds::Lf));
  host::KeySource *Keys = nullptr;
  if (O.NoKeyInput) {
    Plat.SetKeyInputPresent(false);
  } else {
    auto Source = Env.Keys ? Env.Keys() : std::make_unique<host::FdKeys>(STDIN_FILENO);
    Keys = Source.get();
    Plat.UseKeys(std::move(Source));
  }
  // A signal at a key prompt ends the run there, its log file kept; at any
  // other point of the core's run the run first finishes its step. The
  // guard is set just before the core runs (below).
  std::optional<SignalGuard> Signals;
  auto Interrupted = [&Out, &Err, &Signals](int Signal) {
    Out.flush();
    std::string Log = KeepLogOfInterruptedRun(Signal);
    Err << "\n"
        << kSelf << "interrupted at a key prompt"
        << (Log.empty() ? std::string("; no log file was open")
                        : "; the log file " + Log + " keeps the run so far")
        << "\n";
    Err.flush();
    Signals->Die(Signal);
  };
  Plat.UseClock(std::make_unique<PromptClock>(
      Env.MakeClock ? Env.MakeClock() : std::make_unique<host::SystemClock>(), Keys, Interrupted));
  auto Files = std::make_unique<host::NativeFiles>();
  Files->Note = [&Err](const std::string &Line) { Err << kSelf << Line << "\n"; };
  Plat.UseFiles(std::move(Files));
  auto Reset = std::make_unique<host::OperatorReset>();
  host::OperatorReset &Operator = *Reset;
  Reset->Tell = [&Out, &Err](const std::string &Line) {
    Out.flush();
    Err << kSelf << Line << "\n";
  };
  Reset->Reboot = O.Reboot;
  std::function<int(const std::string &)> RunShell =
      Env.RunShell ? Env.RunShell : [](const std::string &Command) { return std::system(Command.c_str()); };
  // The request history: recorded once the request is written, before any
  // reboot is asked for.
  zelrender::Collector Reports;
  bool Recorded = false;
  bool RecordKept = true;
  auto Record = [&] {
    const zelrender::Model &M = Reports.Result();
    if (Command.Task && !Recorded && M.Written.value_or(false) && M.Request) {
      Recorded = true;
      RecordKept = RecordRequest(O, Env, Command.TaskNumber, *M.Request, Err);
    }
  };
  Reset->RunCommand = [RunShell, &Signals, &Record](const std::string &Command) {
    Record();
    if (Signals) {
      Signals->Release();
    }
    return RunShell(Command);
  };
  Reset->SystemdRuns = Env.SystemdRuns;
  Plat.UseReset(std::move(Reset));

  EFI_STATUS Status = Plat.LoadDriver();
  if (EFI_ERROR(Status)) {
    Err << kSelf << "the driver's entry point returned " << host::StatusName(Status) << "\n";
    return kExitEnvironment;
  }

  // Pending requests: -t does not replace a stored request the platform
  // firmware has not performed yet, unless --replace-pending says so. This
  // reads the variable as the writer's last step before the core's -t run,
  // so that nobody can store a request between the check and the write.
  // The check reads quietly: a variable it cannot read is the core's to
  // report, once, when its -t run reads it.
  if (Command.Task && !O.ReplacePending) {
    std::function<void(const std::string &)> Note = std::exchange(Variables.Note, nullptr);
    std::optional<unsigned> Pending = PendingTask(Variables);
    Variables.Note = std::move(Note);
    if (Pending) {
      Err << kSelf << "a request for task " << zelrender::TaskHex(*Pending) << " (" << TaskName(*Pending)
          << ") is stored and not performed yet: reboot to let the platform firmware perform it and "
          << "check with zelconfig -s, or give --replace-pending to replace it; nothing was written\n";
      Plat.UnloadDriver();
      return kExitPending;
    }
  }

  // The reports decide the exit status in every mode, and give the document.
  if (Command.Status) {
    std::string Why;
    Reports.Result().SecureBoot = ReadSecureBoot(O.Efivars, &Why);
    if (!Reports.Result().SecureBoot) {
      Err << kSelf << "Secure Boot's state is not known: " << kSecureBootFile << " in " << O.Efivars << ": "
          << Why << "\n";
    }
  }
  Signals.emplace();
  host::RunOutcome Outcome = Plat.Execute(Argv);
  Record();
  if (Command.Status) {
    LookUpRequest(O, Env, Variables, Reports.Result());
  }
  const zelrender::Model &Run = zelrender::Finish(Reports, Argv);
  if (!O.Render.empty()) {
    Out << zelrender::Render(Run, O.Render);
    *Checked = O.Render == "check";
  }
  Out.flush();
  // In text mode a stored request still waiting for the firmware is said
  // once more after the decode, in zelconfig's own words.
  if (O.Render.empty() && Command.Status && Run.Head && Run.Head->TaskNumber &&
      zelrender::Pending(Run).value_or(false)) {
    Err << kSelf << "task " << zelrender::TaskHex(*Run.Head->TaskNumber) << " ("
        << TaskName(*Run.Head->TaskNumber)
        << ") is pending since it was written: the platform firmware performs it at the next boot\n";
  }
  if (O.Render.empty() && Command.Status && Run.History) {
    Err << kSelf << Run.History->Note << "\n";
  }
  if (SignalGuard::Caught() != 0) {
    // The signal came between two steps: the run has ended whole.
    Err.flush();
    Signals->Die(SignalGuard::Caught());
  }
  int Exit = 0;
  if (Outcome.Reset) {
    Exit = Operator.RebootFailed() ? kExitEnvironment : 0;
  } else if (Outcome.Halted) {
    Err << kSelf << "ZelConfig stopped in a dead loop\n";
    return *Checked ? static_cast<int>(zelrender::CheckState::Unknown) : kExitEnvironment;
  } else {
    Plat.UnloadDriver();
    Exit = ExitStatusOf(Run, Outcome.Status);
  }
  if (Exit == 0 && zelrender::LogMissing(Run)) {
    Err << kSelf << "the run succeeded but its log file was not written"
        << (Run.Log.Path ? " (" + *Run.Log.Path + ")" : std::string()) << "\n";
    Exit = kExitLogNotWritten;
  }
  if (Exit == 0 && !RecordKept) {
    Exit = kExitLogNotWritten;
  }
  if (*Checked) {
    Exit = static_cast<int>(zelrender::CheckStateOf(Run));
  }
  return Exit;
}

} // namespace

int RunZelconfig(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                 std::ostream &Err) {
  bool Checked = false;
  int Exit = RunOnce(Args, Env, Out, Err, &Checked);
  Options O;
  std::string Error;
  // --check answers in its own terms whatever ended the run early: UNKNOWN.
  if (!Checked && ParseOptions(Args, &O, &Error) && O.Render == "check" && !O.Help && !O.Version) {
    Out << "ZELCONFIG UNKNOWN - the status could not be read (zelconfig exit status " << Exit
        << "; the reason is on standard error)\n";
    Out.flush();
    return static_cast<int>(zelrender::CheckState::Unknown);
  }
  return Exit;
}

} // namespace zelconfig

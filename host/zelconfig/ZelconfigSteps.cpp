/*
 * Supplies the pieces a run is built from: a trial parse of the command line, the Secure Boot
 * reading, and the handling of signals and key waits. The signal handler only stores the number in
 * gCaught; PromptClock looks at it during a wait, and others ask for it through Caught. Whoever
 * finds a signal may end the process with Die, which needs the handlers of before put back first.
 * Since gCaught is shared by the whole process, only one SignalGuard should be live at a time.
 */
#include "zelconfig/ZelconfigSteps.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>

#include "ZelShellCommands.h"
#include "backends/EfivarfsFormat.h"
#include "platform/RunState.h"
#include "platform/Text.h"
#include "render/ZelReportModel.h"

namespace zelconfig {

namespace {

// SIGPIPE: the reader of stdout went away (zelconfig -s | head -1); the
// write that met the closed pipe fails, and the run ends at its next
// console write or key prompt with its log kept.
const int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
// A handler may interrupt the program anywhere, and a volatile sig_atomic_t is a type it can store
// to without the reader seeing half a value.
volatile sig_atomic_t gCaught = 0;

void Catch(int Signal) {
  gCaught = Signal;
}

const char *SignalName(int Signal) {
  return Signal == SIGINT    ? "SIGINT"
         : Signal == SIGTERM ? "SIGTERM"
         : Signal == SIGHUP  ? "SIGHUP"
         : Signal == SIGPIPE ? "SIGPIPE"
                             : "a signal";
}

} // namespace

// The parser takes pointers to writable characters, so it works on a copy and Argv stays
// unchanged. Its results land in the shared run state, which is reset before the parse, copied
// out, and reset again so that the real run does not start with them.
Parsed ParseCommand(const std::vector<std::u16string> &Argv) {
  std::vector<std::u16string> Words = Argv;
  std::vector<CHAR16 *> Pointers;
  for (auto &Word : Words) {
    Pointers.push_back(reinterpret_cast<CHAR16 *>(Word.data()));
  }
  host::ResetRunState();
  ZelParseParameters(Pointers.size(), Pointers.data());
  const host::CommandState Line = host::LastCommand();
  Parsed P;
  P.Accepted = !Line.Rejected;
  P.Status = P.Accepted && Line.Status;
  P.Task = P.Accepted && Line.Task;
  P.Help = P.Accepted && Line.Help;
  P.Line = Line;
  P.TaskNumber = Line.TaskNumber;
  host::ResetRunState();
  return P;
}

std::string TaskName(unsigned Task) {
  const ZEL_TASK *Known = ZelFindTask(Task);
  return Known ? Known->Name : "not a task ZelConfig knows";
}

std::optional<bool> ReadSecureBoot(host::EfivarfsVariables &Variables, std::string *Why) {
  std::optional<std::vector<uint8_t>> Bytes =
      Variables.ReadQuietly(host::kSecureBootName, host::kGlobalVariableGuid, Why);
  if (!Bytes) {
    return std::nullopt;
  }
  // The value byte follows the attributes, so its index equals their length. The size is tested
  // first, which keeps the index within the vector.
  if (Bytes->size() != host::kEfivarfsAttributeBytes + 1 || (*Bytes)[host::kEfivarfsAttributeBytes] > 1) {
    *Why = "it holds " + std::to_string(Bytes->size()) + " bytes, not the attributes and one byte 0 or 1";
    return std::nullopt;
  }
  return (*Bytes)[host::kEfivarfsAttributeBytes] == 1;
}

std::string SecureBootFile() {
  return host::EfivarfsFileName(host::kSecureBootName, host::kGlobalVariableGuid);
}

// Previous_ and Installed_ have four places, one for each entry of kSignals at the same index; a
// longer list needs both enlarged.
SignalGuard::SignalGuard() {
  gCaught = 0;
  for (size_t I = 0; I < std::size(kSignals); I++) {
    struct sigaction Now {};
    sigaction(kSignals[I], nullptr, &Now);
    // A signal ignored by the caller (nohup) stays ignored.
    if (!(Now.sa_flags & SA_SIGINFO) && Now.sa_handler == SIG_IGN) {
      continue;
    }
    struct sigaction Mine {};
    Mine.sa_handler = Catch;
    sigemptyset(&Mine.sa_mask);
    // Only a handler that was really installed is marked, so Restore never puts back an action
    // that was not saved.
    Installed_[I] = sigaction(kSignals[I], &Mine, &Previous_[I]) == 0;
  }
}

SignalGuard::~SignalGuard() {
  Restore();
}

// Clearing each mark makes a second call harmless: after Release or Die the destructor finds
// nothing left to undo.
void SignalGuard::Restore() {
  for (size_t I = 0; I < std::size(kSignals); I++) {
    if (Installed_[I]) {
      sigaction(kSignals[I], &Previous_[I], nullptr);
      Installed_[I] = false;
    }
  }
}

void SignalGuard::Release() {
  if (gCaught != 0) {
    Die(gCaught);
  }
  Restore();
}

int SignalGuard::Caught() {
  return gCaught;
}

void SignalGuard::Die(int Signal) {
  // With our handler still in place, raise would merely set gCaught again and the process would
  // not end by the signal.
  Restore();
  std::raise(Signal);
  // A handler before ours let the process live on: end as the signal would.
  _exit(128 + Signal);
}

PromptClock::PromptClock(std::unique_ptr<host::Clock> Inner, host::KeySource *Keys,
                         std::function<void(int)> Interrupted)
    : Inner_(std::move(Inner)), Keys_(Keys), Interrupted_(std::move(Interrupted)) {
  Virtual = Inner_->Virtual;
}

void PromptClock::Wait(uint64_t Microseconds) {
  // The wait is cut into slices of 20 ms so that a signal or the end of the keys is noticed soon.
  // A wait of 50000 microseconds sleeps 20000, 20000 and 10000, with a check after each.
  constexpr uint64_t kSlice = 20000;
  auto Check = [this] {
    if (SignalGuard::Caught() != 0 && Interrupted_) {
      Interrupted_(SignalGuard::Caught());
    }
    return Keys_ != nullptr && Keys_->Ended();
  };
  if (Check()) {
    return;
  }
  // A virtual clock gets the whole wait in one call, since slicing real sleeps would make it take
  // real time.
  if (Inner_->Virtual) {
    Inner_->Wait(Microseconds);
    return;
  }
  while (Microseconds > 0) {
    uint64_t Step = Microseconds < kSlice ? Microseconds : kSlice;
    timespec Span{0, static_cast<long>(Step * 1000)};
    // A signal may cut the sleep short; the rest of the slice is not slept, and the check that
    // follows sees the signal.
    nanosleep(&Span, nullptr);
    Microseconds -= Step;
    if (Check()) {
      return;
    }
  }
}

std::string KeepLogOfInterruptedRun(int Signal) {
  // The name is taken before EndRunEarly, which closes the log file.
  std::string Name = host::OpenLogName();
  const char *Where = Signal == SIGPIPE ? ": its standard output was closed\n" : " at a key prompt\n";
  bool Kept = host::EndRunEarly(std::string("zelconfig: ") + SignalName(Signal) + " ended the run" + Where);
  return Kept ? Name : std::string();
}

} // namespace zelconfig

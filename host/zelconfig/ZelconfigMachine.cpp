/*
 * Assembles the platform the core runs on: variables, keys, console, clock, files and reset are
 * built in the constructor and handed to Plat, with several of them replaceable through Env. The
 * raw pointers kept aside refer to objects given away to Plat, so they are good only as long as it
 * keeps them. One handler, Interrupted, serves both the console and the prompt clock and ends the
 * process by the signal it was given. Load then starts the driver.
 */
#include "zelconfig/ZelconfigMachine.h"

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "backends/Clocks.h"
#include "backends/FdKeys.h"
#include "backends/HostFiles.h"
#include "backends/StreamConsole.h"
#include "platform/Text.h"
#include "zelconfig/ZelconfigExit.h"
#include "zelconfig/ZelconfigReboot.h"
#include "zelconfig/ZelconfigSelf.h"

namespace zelconfig {

namespace {

// stdout's console: once the reader of stdout has gone (SIGPIPE), the run
// ends after the write that found it gone, as it would end at a key prompt.
class WatchedConsole : public host::ConsoleSink {
public:
  WatchedConsole(std::unique_ptr<host::ConsoleSink> Inner, std::function<void(int)> Ended)
      : Inner_(std::move(Inner)), Ended_(std::move(Ended)) {}
  void Write(const CHAR16 *Text) override {
    Inner_->Write(Text);
    if (SignalGuard::Caught() == SIGPIPE) {
      Ended_(SIGPIPE);
    }
  }

private:
  std::unique_ptr<host::ConsoleSink> Inner_;
  std::function<void(int)> Ended_;
};

} // namespace

Machine::Machine(const Options &O, const Environment &Env, std::ostream &Out, std::ostream &Err)
    : Out_(Out), Err_(Err) {
  // With a render chosen the console text is discarded, so it does not mix with the rendered
  // output on Out.
  std::ostream &Console = O.Render.empty() ? Out : Discard_;
  auto Store = std::make_unique<host::EfivarfsVariables>(
      O.Efivars, Env.Calls ? Env.Calls() : host::EfivarfsCalls::System());
  Store->Note = [&Err](const std::string &Line) { Err << kSelf << Line << "\n"; };
  Variables = Store.get();
  Plat.UseVariables(std::move(Store));
  // Passed to PromptClock below, so the key source has to be chosen first; it stays null with
  // NoKeyInput.
  host::KeySource *Keys = nullptr;
  if (O.NoKeyInput) {
    Plat.SetKeyInputPresent(false);
  } else {
    auto Source = Env.Keys ? Env.Keys() : std::make_unique<host::FdKeys>(STDIN_FILENO);
    Keys = Source.get();
    Plat.UseKeys(std::move(Source));
  }
  // Files and Signals are looked up when a signal is handled, not now, which is why this can be
  // built before Files is set.
  auto Interrupted = [this](int Signal) {
    Out_.flush();
    std::string Log = KeepLogOfInterruptedRun(Signal);
    // Where a run of the same second held the core's name, the file written.
    const std::string Named = this->Files->Resolve(host::Utf8ToUtf16(Log));
    if (!Log.empty() && this->Files->WrittenPath(Named) != Named) {
      Log = this->Files->WrittenPath(Named);
    }
    if (Signal == SIGPIPE) {
      // As the core utilities end at a closed pipe: silently.
      Signals->Die(Signal);
    }
    Err_ << "\n"
         << kSelf << "interrupted at a key prompt"
         << (Log.empty() ? std::string("; no log file was open")
                         : "; the log file " + Log + " keeps the run so far")
         << "\n";
    Err_.flush();
    Signals->Die(Signal);
  };
  Plat.UseConsole(std::make_unique<WatchedConsole>(
      std::make_unique<host::StreamConsole>(Console, host::StreamConsole::LineEnds::Lf), Interrupted));
  Plat.UseClock(std::make_unique<PromptClock>(
      Env.MakeClock ? Env.MakeClock() : std::make_unique<host::SystemClock>(), Keys, Interrupted));
  auto Files = std::make_unique<host::NativeFiles>();
  Files->Note = [&Err](const std::string &Line) { Err << kSelf << Line << "\n"; };
  // The local Files hides the member of that name, hence this->; the pointer is taken before the
  // move empties the local.
  this->Files = Files.get();
  Plat.UseFiles(std::move(Files));
  auto Reset = std::make_unique<host::OperatorReset>();
  Operator = Reset.get();
  Reset->Tell = [&Out, &Err](const std::string &Line) {
    Out.flush();
    Err << kSelf << Line << "\n";
  };
  Reset->Reboot = O.Reboot;
  std::function<int(const std::string &)> RunShell =
      Env.RunShell ? Env.RunShell : std::function<int(const std::string &)>(RunRebootCommand);
  // BeforeReboot and Signals are read when the command runs, so they may be set after
  // construction. BeforeReboot goes first, while the signal guard is still in place.
  Reset->RunCommand = [RunShell, this](const std::string &Command) {
    if (BeforeReboot) {
      BeforeReboot();
    }
    if (Signals) {
      Signals->Release();
    }
    return RunShell(Command);
  };
  Reset->SystemdRuns = Env.SystemdRuns;
  Plat.UseReset(std::move(Reset));
}

int Machine::Load() {
  // EFI_ERROR is true for error codes only, so a warning status still counts as loaded.
  EFI_STATUS Status = Plat.LoadDriver();
  if (EFI_ERROR(Status)) {
    Err_ << kSelf << "the driver's entry point returned " << host::StatusName(Status) << "\n";
    return kExitEnvironment;
  }
  return 0;
}

} // namespace zelconfig

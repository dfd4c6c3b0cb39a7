#include "zelconfig/ZelconfigRun.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "backends/Clocks.h"
#include "backends/FdKeys.h"
#include "backends/HostFiles.h"
#include "backends/ResetActions.h"
#include "backends/StreamConsole.h"
#include "platform/HostPlatform.h"
#include "zelconfig/ZelconfigOptions.h"

namespace fs = std::filesystem;

namespace zelconfig {

namespace {

constexpr const char *kSelf = "zelconfig: ";
constexpr long kEfivarfsMagic = 0xde5e81e4;
constexpr const char *kEfivarsMount = "/sys/firmware/efi/efivars";

#ifndef ZEL_VERSION
#define ZEL_VERSION "unknown"
#endif

bool IsTaskWord(const std::string &Word) {
  return Word == "-t" || Word == "-T";
}

bool MountedEfivarfs(const std::string &Dir) {
  struct statfs Info {};
  return statfs(Dir.c_str(), &Info) == 0 && static_cast<long>(Info.f_type) == kEfivarfsMagic;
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
    } else if (IsTaskWord(O.Command[I]) && Uid != 0) {
      Err << kSelf << "-t writes the request variable and needs root (try: sudo zelconfig ...)\n";
      return false;
    }
  }
  return true;
}

} // namespace

bool WantsKeys(const std::vector<std::string> &Args) {
  Options O;
  std::string Error;
  return ParseOptions(Args, &O, &Error) && !O.Help && !O.Version && !O.NoKeyInput;
}

int RunZelconfig(const std::vector<std::string> &Args, const Environment &Env, std::ostream &Out,
                 std::ostream &Err) {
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
  if (!CheckEnvironment(O, Env, Err)) {
    return kExitEnvironment;
  }

  emu::Platform Plat;
  auto Store = std::make_unique<emu::EfivarfsVariables>(O.Efivars, Env.Calls ? Env.Calls()
                                                                             : emu::EfivarfsCalls::System());
  Store->Note = [&Err](const std::string &Line) { Err << kSelf << Line << "\n"; };
  Plat.UseVariables(std::move(Store));
  Plat.UseConsole(std::make_unique<emu::StreamConsole>(Out, emu::StreamConsole::LineEnds::Lf));
  if (O.NoKeyInput) {
    Plat.SetKeyInputPresent(false);
  } else {
    Plat.UseKeys(Env.Keys ? Env.Keys() : std::make_unique<emu::FdKeys>(STDIN_FILENO));
  }
  Plat.UseClock(Env.MakeClock ? Env.MakeClock() : std::make_unique<emu::SystemClock>());
  Plat.UseFiles(std::make_unique<emu::NativeFiles>());
  auto Reset = std::make_unique<emu::OperatorReset>();
  emu::OperatorReset &Operator = *Reset;
  Reset->Tell = [&Out, &Err](const std::string &Line) {
    Out.flush();
    Err << kSelf << Line << "\n";
  };
  Reset->Reboot = O.Reboot;
  Reset->RunCommand =
      Env.RunShell ? Env.RunShell : [](const std::string &Command) { return std::system(Command.c_str()); };
  Reset->SystemdRuns = Env.SystemdRuns;
  Plat.UseReset(std::move(Reset));

  EFI_STATUS Status = Plat.LoadDriver();
  if (EFI_ERROR(Status)) {
    Err << kSelf << "the driver's entry point returned " << emu::StatusName(Status) << "\n";
    return kExitEnvironment;
  }
  std::vector<std::u16string> Argv{u"ZelConfig"};
  for (const auto &Word : O.Command) {
    Argv.push_back(emu::Utf8ToUtf16(Word));
  }
  emu::RunOutcome Outcome = Plat.Execute(Argv);
  Out.flush();
  if (Outcome.Reset) {
    return Operator.RebootFailed() ? kExitEnvironment : 0;
  }
  if (Outcome.Halted) {
    Err << kSelf << "ZelConfig stopped in a dead loop\n";
    return kExitEnvironment;
  }
  Plat.UnloadDriver();
  return Outcome.Status > 255 ? 255 : static_cast<int>(Outcome.Status);
}

} // namespace zelconfig

// One run of zel-shell: the emulated machine it configures from the options
// and boots, and the command lines it runs on it, one by one, until the
// command line, the script or the prompt's input ends. The built-in commands
// are in ZelShellBuiltins.cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "backends/EfivarfsVariables.h"
#include "platform/HostPlatform.h"
#include "sim/SimFirmware.h"
#include "zelconfig/ZelconfigLock.h"
#include "zel-shell/ZelShellOptions.h"
#include "zel-shell/ZelShellRun.h"

namespace zelshell {

class Session {
public:
  Session(const Options &O, ShellIo &Io) : O_(O), Io_(Io) {}

  int Run();

private:
  bool Configure();
  bool UseRealStore(host::EfivarfsVariables &Store);
  void Boot(bool First);
  int RunLine(const std::vector<std::string> &Words);
  int RunCommand(const std::vector<std::u16string> &Argv);
  // A person's Ctrl-C at a key prompt: the run's log kept with its closing line.
  void EndRunAtKeyPrompt();
  int Finish(const host::RunOutcome &Outcome);
  void Persist();
  void Console(const std::string &Text);
  int SetVar(const std::vector<std::string> &Words);
  int DumpStore(const std::vector<std::string> &Words);
  int Help();
  void HintIfAbsent(const std::vector<std::u16string> &Argv);
  int ShowVariable(const std::u16string &Name, const EFI_GUID &Guid);

  const Options &O_;
  ShellIo &Io_;
  host::Platform Plat_;
  std::unique_ptr<zelsim::Firmware> Fw_;
  // zelconfig's writers' lock, held for the session on a real efivarfs.
  zelconfig::WriterLock Lock_;
  std::string FirmwareNote_;
  bool ResetHappened_ = false;
  bool HostError_ = false;
  bool AbsentHinted_ = false;
};

} // namespace zelshell

#include "zel-shell/ZelShellSession.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "ZelShellCommands.h"
#include "backends/EfivarfsFormat.h"
#include "backends/EfivarfsVariables.h"
#include "backends/NvramFileVariables.h"
#include "backends/HostFiles.h"
#include "backends/PolledKeys.h"
#include "platform/RunState.h"
#include "platform/Text.h"
#include "render/ZelReportModel.h"
#include "zel-shell/ZelShellSelf.h"

namespace fs = std::filesystem;

namespace zelshell {

using host::Lower;

bool Session::Configure() {
  std::string Error;
  Plat_.ConsoleEcho = [this](const CHAR16 *Text) {
    // With a document to print, stdout carries only the document; the log
    // file is written as always.
    if (O_.Render.empty()) {
      *Io_.Out << host::Utf16ToUtf8(Text);
      Io_.Out->flush();
    }
  };
  Plat_.SetVirtualTime(O_.VirtualTime);
  if (O_.Time && !Plat_.SetFixedTime(*O_.Time)) {
    *Io_.Err << kSelf << "--time needs YYYY-MM-DDTHH:MM:SS, got '" << *O_.Time << "'\n";
    return false;
  }
  if (O_.NoTime) {
    Plat_.SetTimeMode(host::TimeMode::Fail);
  }
  if (O_.NoKeyInput) {
    Plat_.SetKeyInputPresent(false);
  }
  Plat_.SetKeyScript(O_.Keys.value_or(""));
  // The log files on the drives are made as zelconfig makes its own: new,
  // never through a link, 0640 whatever the umask.
  Plat_.MappedDrives().CreateNewOnly(0640);
  if (O_.Maps.empty()) {
    std::error_code Ec;
    Plat_.MapDrive("fs0", fs::current_path(Ec).string());
    Plat_.SetCurrentDirectory("fs0:\\");
  }
  for (const auto &Map : O_.Maps) {
    std::error_code Ec;
    if (!fs::is_directory(Map.second, Ec)) {
      *Io_.Err << kSelf << "--map " << Map.first << "=" << Map.second << ": no such directory\n";
      return false;
    }
    Plat_.MapDrive(Map.first, fs::absolute(Map.second, Ec).string());
  }
  if (!O_.Maps.empty()) {
    std::string Drive = O_.Maps.front().first;
    Plat_.SetCurrentDirectory((Drive.back() == ':' ? Drive : Drive + ":") + "\\");
  }
  if (!O_.Cd.empty()) {
    Plat_.SetCurrentDirectory(O_.Cd);
  }
  if (!O_.Nvram.empty()) {
    auto Store = std::make_unique<host::NvramFileVariables>(O_.Nvram);
    if (!Store->Load(&Error)) {
      // The store is not used, so it is not written back either.
      *Io_.Err << kSelf << Error << "\n";
      return false;
    }
    Plat_.UseVariables(std::move(Store));
  }
  if (!O_.Efivars.empty()) {
    std::error_code Ec;
    if (!fs::is_directory(O_.Efivars, Ec)) {
      *Io_.Err << kSelf << "--efivars " << O_.Efivars << ": no such directory\n";
      return false;
    }
    auto Store = std::make_unique<host::EfivarfsVariables>(O_.Efivars);
    Store->Note = [this](const std::string &Line) { *Io_.Err << kSelf << Line << "\n"; };
    if (!UseRealStore(*Store)) {
      return false;
    }
    Plat_.UseVariables(std::move(Store));
  }
  if (!O_.Platform.empty()) {
    auto Given = zelsim::LoadProfile(O_.Platform, &Error);
    if (!Given) {
      *Io_.Err << kSelf << Error << "\n";
      return false;
    }
    Fw_ = std::make_unique<zelsim::Firmware>(*Given);
  }
  Plat_.OnResetSystem() = [this](host::Platform &P) {
    FirmwareNote_ = Fw_ ? Fw_->OnReset(P) : std::string();
  };
  for (const auto &F : O_.Faults) {
    Plat_.AddFault(F);
  }
  if (O_.Script.empty() && O_.Command.empty()) {
    // A Ctrl-C while the command waits for a key ends the command there:
    // its log keeps the run so far and zelconfig's closing line, and the
    // prompt comes back. This frame owns nothing when it jumps.
    Plat_.UseKeys(std::make_unique<host::PolledKeys>([this]() -> char16_t {
      if (Io_.Interrupted && Io_.Interrupted()) {
        EndRunAtKeyPrompt();
        Plat_.EndCommand();
      }
      return Io_.ReadKey();
    }));
  }
  return true;
}

// A mounted efivarfs is the machine's own variables: used only when
// --efivarfs-ok says so, and then under zelconfig's writers' lock, taken on
// the directory the store then uses, for the whole session.
bool Session::UseRealStore(host::EfivarfsVariables &Store) {
  struct statfs Mount {};
  const bool Real = Io_.IsEfivarfs ? Io_.IsEfivarfs(O_.Efivars)
                                   : ::statfs(O_.Efivars.c_str(), &Mount) == 0 &&
                                         static_cast<long>(Mount.f_type) == host::kEfivarfsMagic;
  if (!Real) {
    return true;
  }
  if (!O_.EfivarfsOk) {
    *Io_.Err << kSelf << "--efivars " << O_.Efivars
             << " is a mounted efivarfs, the machine's own variables: give --efivarfs-ok to use it\n";
    return false;
  }
  zelconfig::Options Writer;
  Writer.Efivars = O_.Efivars;
  Writer.Wait = 0;
  std::ostringstream Why;
  if (Lock_.Take(Writer, static_cast<unsigned>(::geteuid()), Why) != 0) {
    // zelconfig's line, in zel-shell's name.
    std::string Line = Why.str();
    const std::string Theirs = "zelconfig: ";
    Line = Line.compare(0, Theirs.size(), Theirs) == 0 ? Line.substr(Theirs.size()) : Line;
    // zel-shell does not wait: it says so in its own words.
    const std::string Wait = "; gave up after 0 s (--wait SECONDS): nothing written\n";
    if (Line.size() > Wait.size() && Line.compare(Line.size() - Wait.size(), Wait.size(), Wait) == 0) {
      Line = Line.substr(0, Line.size() - Wait.size()) + ": nothing was read or written\n";
    }
    *Io_.Err << kSelf << Line;
    return false;
  }
  Store.UseDirectory(::dup(Lock_.Directory()));
  return true;
}

// Power-on: the firmware's own work, the variable options (first boot only)
// and the driver's load, as the emulated boot does before the first command.
void Session::Boot(bool First) {
  if (!First) {
    Plat_.PowerCycle();
  }
  if (Fw_) {
    Fw_->PowerOn(Plat_);
  }
  if (First && O_.DeleteVar) {
    Plat_.DeleteVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
  }
  if (First && O_.SetVar) {
    Plat_.PutVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid, ZEL_VARIABLE_ATTRIBUTES, *O_.SetVar);
  }
  EFI_STATUS Status = Plat_.LoadDriver();
  if (EFI_ERROR(Status)) {
    *Io_.Err << kSelf << "driver entry point returned " << host::StatusName(Status) << "\n";
  }
  Persist();
}

void Session::Persist() {
  std::string Error;
  if (!Plat_.Variables().Flush(&Error)) {
    *Io_.Err << kSelf << Error << "\n";
    HostError_ = true;
  }
  if (!O_.Debug.empty()) {
    std::ofstream Out(O_.Debug, std::ios::binary | std::ios::trunc);
    Out << Plat_.DebugText();
    if (!Out) {
      *Io_.Err << kSelf << "cannot write " << O_.Debug << "\n";
      HostError_ = true;
    }
  }
}

// Text the shell itself prints goes to the console like any other, with CR LF line ends.
void Session::Console(const std::string &Text) {
  std::string Lines;
  for (char C : Text) {
    if (C == '\n') {
      Lines += '\r';
    }
    Lines += C;
  }
  std::u16string Wide = host::Utf8ToUtf16(Lines);
  Plat_.SystemTable()->ConOut->OutputString(Plat_.SystemTable()->ConOut, Wide.data());
}

int Session::Finish(const host::RunOutcome &Outcome) {
  Plat_.ClearConsole();
  if (Outcome.Reset) {
    *Io_.Err << kSelf << "system reset";
    if (!FirmwareNote_.empty()) {
      *Io_.Err << " (" << FirmwareNote_ << ")";
    }
    *Io_.Err << "\n";
    FirmwareNote_.clear();
    ResetHappened_ = true;
    Persist();
    return 0;
  }
  Persist();
  if (Outcome.Halted) {
    *Io_.Err << kSelf << "system halted in a dead loop\n";
    return kExitHalted;
  }
  return Outcome.Status > 255 ? 255 : static_cast<int>(Outcome.Status);
}

void Session::EndRunAtKeyPrompt() {
  std::string Log = host::OpenLogName();
  bool Kept = host::EndRunEarly("zelconfig: SIGINT ended the run at a key prompt\n");
  *Io_.Err << "\n"
           << kSelf << "interrupted at a key prompt"
           << (Kept ? "; the log file " + Log + " keeps the run so far" : std::string()) << "\n";
  Io_.Err->flush();
}

int Session::RunCommand(const std::vector<std::u16string> &Argv) {
  if (Io_.CommandRunning) {
    Io_.CommandRunning(true);
  }
  std::optional<zelrender::Collector> Reports;
  if (!O_.Render.empty() && Lower(host::Utf16ToUtf8(Argv.front())) == "zelconfig") {
    Reports.emplace();
  }
  host::RunOutcome Outcome = Plat_.Execute(Argv);
  if (Io_.CommandRunning) {
    Io_.CommandRunning(false);
  }
  if (Outcome.Ended) {
    Outcome.Status = 130; // as a shell gives a command ended by SIGINT
  }
  if (Reports) {
    *Io_.Out << zelrender::RenderRun(*Reports, Argv, O_.Render);
    Io_.Out->flush();
  }
  if (!Outcome.Reset && !Outcome.Ended) {
    HintIfAbsent(Argv);
    // ZelShell lists the driver's commands in its own words; a person at the
    // prompt also learns of the built-ins, on Err so the transcript stays
    // the command's.
    if (Io_.Hints && O_.Script.empty() && O_.Command.empty() &&
        Lower(host::Utf16ToUtf8(Argv.front())) == "zelshell") {
      *Io_.Err << kZelShellBuiltinsHint;
      Io_.Err->flush();
    }
  }
  return Finish(Outcome);
}

// After a ZelConfig run that read the variable (-s, -t) and found none, with
// no simulated firmware to create it: how to get one. Said once, on Err, so
// the console transcript stays the command's own.
void Session::HintIfAbsent(const std::vector<std::u16string> &Argv) {
  if (AbsentHinted_ || Fw_ || O_.DeleteVar || Lower(host::Utf16ToUtf8(Argv.front())) != "zelconfig") {
    return;
  }
  bool Reads = false;
  for (size_t I = 1; I < Argv.size(); I++) {
    std::string Word = Lower(host::Utf16ToUtf8(Argv[I]));
    Reads = Reads || Word == "-s" || Word == "-t";
  }
  if (Reads && !Plat_.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid)) {
    *Io_.Err << kZelShellAbsentHint;
    Io_.Err->flush();
    AbsentHinted_ = true;
  }
}

// One command line: a built-in, or a command dispatched through the shell.
int Session::RunLine(const std::vector<std::string> &Words) {
  if (Words.empty()) {
    return 0;
  }
  // A line that is not well-formed UTF-8 is refused, not guessed at.
  std::string Invalid = host::InvalidUtf8Word(Words, "word");
  if (!Invalid.empty()) {
    *Io_.Err << kSelf << "the command line's " << Invalid << ": not run\n";
    return kExitUsage;
  }
  std::string Verb = Lower(Words[0]);
  int Status = 0;
  if (Verb == "echo") {
    std::string Text;
    for (size_t I = 1; I < Words.size(); I++) {
      Text += (I > 1 ? " " : "") + Words[I];
    }
    Console(Text + "\n");
  } else if (Verb == "help") {
    Status = Help();
  } else if (Verb == "setvar") {
    Status = SetVar(Words);
  } else if (Verb == "dmpstore") {
    Status = DumpStore(Words);
  } else if (Verb == "reset") {
    EFI_RUNTIME_SERVICES *Rt = Plat_.SystemTable()->RuntimeServices;
    host::RunOutcome Outcome = Plat_.Guard([Rt]() {
      Rt->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
      return static_cast<SHELL_STATUS>(EFI_DEVICE_ERROR & 0xFF);
    });
    return Finish(Outcome);
  } else {
    std::vector<std::u16string> Argv;
    for (const auto &W : Words) {
      Argv.push_back(host::Utf8ToUtf16(W));
    }
    return RunCommand(Argv);
  }
  Plat_.ClearConsole();
  Persist();
  return Status;
}

int Session::Run() {
  if (!Configure()) {
    return kExitHostError;
  }
  Boot(true);
  int Status = 0;
  if (!O_.Command.empty()) {
    Status = RunLine(O_.Command);
  } else {
    std::ifstream Script;
    if (!O_.Script.empty()) {
      Script.open(O_.Script, std::ios::binary);
      if (!Script) {
        *Io_.Err << kSelf << "cannot read script '" << O_.Script << "'\n";
        return kExitHostError;
      }
    }
    bool Interactive = O_.Script.empty();
    if (Interactive && Io_.Hints) {
      *Io_.Err << kZelShellStartHint;
      Io_.Err->flush();
    }
    std::string Line;
    while (true) {
      if (Interactive) {
        if (!Io_.ReadLineShowsPrompt) {
          *Io_.Out << kZelShellPrompt;
          Io_.Out->flush();
        }
        if (!Io_.ReadLine || !Io_.ReadLine(Line)) {
          *Io_.Out << "\r\n";
          break;
        }
      } else if (!std::getline(Script, Line)) {
        break;
      }
      if (!Line.empty() && Line.back() == '\r') {
        Line.pop_back();
      }
      size_t First = Line.find_first_not_of(" \t");
      if (!Interactive && (First == std::string::npos || Line[First] == '#')) {
        continue;
      }
      if (!Interactive) {
        *Io_.Out << kZelShellPrompt << Line << "\r\n";
      } else if (Io_.EchoInput) {
        *Io_.Out << Line << "\r\n";
      }
      if (First != std::string::npos && Lower(SplitCommandLine(Line).front()) == "exit") {
        break;
      }
      if (First == std::string::npos) {
        continue;
      }
      Status = RunLine(SplitCommandLine(Line));
      if (ResetHappened_) {
        ResetHappened_ = false;
        Boot(false);
      }
    }
  }
  Persist();
  if (!O_.DumpVar.empty()) {
    auto Var = Plat_.FindVariable(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    std::error_code Ec;
    if (!Var) {
      fs::remove(O_.DumpVar, Ec);
    } else {
      std::ofstream Out(O_.DumpVar, std::ios::binary | std::ios::trunc);
      Out.write(reinterpret_cast<const char *>(Var->Data.data()),
                static_cast<std::streamsize>(Var->Data.size()));
      if (!Out) {
        *Io_.Err << kSelf << "cannot write " << O_.DumpVar << "\n";
        HostError_ = true;
      }
    }
  }
  return HostError_ ? kExitHostError : Status;
}

} // namespace zelshell

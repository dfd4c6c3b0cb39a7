/*
 * Builds an emulated UEFI machine in one process-wide object, which plain C-style service
 * functions reach through Platform::Current(). Construction wires the tables, plugs in the default
 * back ends and gives console and shell their handles; LoadDriver then runs the driver's entry
 * point, and Execute finds the command it registered in the handle database. Guarded code leaves
 * either by returning or by a longjmp from EndBoot or EndCommand, with the reason passed in member
 * flags. PowerCycle clears what a reboot would lose, after which LoadDriver may run again.
 */
#include "platform/HostPlatform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZelShellCommands.h"
#include "backends/CaptureConsole.h"
#include "backends/Clocks.h"
#include "backends/HostFiles.h"
#include "backends/MemoryVariables.h"
#include "backends/ResetActions.h"
#include "backends/ScriptKeys.h"

namespace host {

Platform *Platform::Current_ = nullptr;

namespace {

bool SameGuid(const std::array<uint8_t, 16> &A, const EFI_GUID &B) {
  // Handle records hold GUIDs as 16-byte arrays, so B is converted to the same form before
  // comparing.
  return A == GuidBytes(B);
}

// Whether two command names are the same but for the case of ASCII letters.
bool SameNameIgnoringCase(const CHAR16 *Name, const std::u16string &Word) {
  // Only A to Z are folded; any other character must match exactly.
  auto Fold = [](char16_t C) { return C >= u'A' && C <= u'Z' ? static_cast<char16_t>(C - u'A' + u'a') : C; };
  size_t I = 0;
  for (; Name[I] != 0; I++) {
    // The length test comes first so that Word[I] is never read past its end: "zelx" against "ZEL"
    // stops here at I = 3.
    if (I == Word.size() || Fold(Name[I]) != Fold(Word[I])) {
      return false;
    }
  }
  // Name ran out first or together with Word, so "zel" against "ZELX" leaves I = 3 with size 4 and
  // is no match.
  return I == Word.size();
}

} // namespace

// A second live instance aborts, because the service functions could not tell whose state to use.
// Platforms may follow one another once the earlier one is destroyed.
Platform::Platform() {
  if (Current_ != nullptr) {
    std::fprintf(stderr, "host: only one Platform may exist at a time\n");
    std::abort();
  }
  Current_ = this;

  WireServices();
  UseVariables(std::make_unique<MemoryVariables>());
  UseConsole(std::make_unique<CaptureConsole>());
  UseKeys(std::make_unique<ScriptKeys>(""));
  // UseClock rather than ReplaceClock, which reads the Virtual flag of the clock already in place;
  // there is none yet.
  UseClock(std::make_unique<SystemClock>());
  UseFiles(std::make_unique<MappedDriveFiles>());
  UseReset(std::make_unique<EndBootReset>());

  // Static because the system table keeps a pointer to it after the constructor returns.
  static CHAR16 Vendor[] = u"ZelShell emulated platform";
  SystemTable_.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  SystemTable_.Hdr.HeaderSize = sizeof(SystemTable_);
  SystemTable_.FirmwareVendor = Vendor;
  SystemTable_.FirmwareRevision = 0x00010000;
  SystemTable_.ConOut = &ConOut_;
  // Error output shares the console's protocol, so both streams arrive at one sink.
  SystemTable_.StdErr = &ConOut_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  SystemTable_.BootServices = &BootServices_;

  // The console and the shell carry their protocols on handles of their own.
  EFI_HANDLE Console = nullptr;
  // A null handle asks Install for a new one. With NextHandle_ starting at 0x100 and rising by
  // 0x10, the console gets 0x100 and the shell 0x110.
  Install(&Console, gEfiSimpleTextInputExProtocolGuid, &TextInEx_);
  SystemTable_.ConsoleInHandle = Console;
  SystemTable_.ConsoleOutHandle = Console;
  EFI_GUID ShellGuid = EFI_SHELL_PROTOCOL_GUID;
  EFI_HANDLE ShellHandle = nullptr;
  Install(&ShellHandle, ShellGuid, &Shell_);
}

// These are globals of the driver, not members, so nothing else resets them when a platform dies
// or is power cycled. A later load must not find addresses from the earlier one.
void Platform::ForgetDriverPointers() {
  mSystemTable = nullptr;
  mShellProtocol = nullptr;
  mSimpleTextInputEx = nullptr;
  gST = nullptr;
  gBS = nullptr;
  gRT = nullptr;
  gImageHandle = nullptr;
}

Platform::~Platform() {
  // Pool blocks are raw malloc memory known only by their map keys; destroying the map would not
  // release them.
  for (auto &Block : LiveBlocks_) {
    std::free(Block.first);
  }
  // The driver's module-wide pointers must not outlive the platform.
  ForgetDriverPointers();
  Current_ = nullptr;
}

Platform &Platform::Current() {
  if (Current_ == nullptr) {
    std::fprintf(stderr, "host: no platform\n");
    std::abort();
  }
  return *Current_;
}

void Platform::UseClock(std::unique_ptr<Clock> C) {
  Clock_ = std::move(C);
}

// Carries the virtual-time setting over to the new clock, so switching clocks does not make Stall
// wait in real time again. The flag must be copied before UseClock destroys the old clock.
void Platform::ReplaceClock(std::unique_ptr<Clock> C) {
  C->Virtual = Clock_->Virtual;
  UseClock(std::move(C));
}

void Platform::UseFiles(std::unique_ptr<FileSystem> Files) {
  // Taken before the move, which leaves Files empty. Drives_ owns nothing and is null for any
  // other file system, which is what MappedDrives tests.
  Drives_ = dynamic_cast<MappedDriveFiles *>(Files.get());
  Files_ = std::move(Files);
  // The open entries hold keys of the file system just replaced, so they are dropped with it.
  OpenFiles_.clear();
}

void Platform::UseReset(std::unique_ptr<ResetAction> Action) {
  // Same pattern as Drives_: a non-owning view, null unless the action is an EndBootReset, and
  // updated together with Reset_ so that it cannot dangle.
  EndBoot_ = dynamic_cast<EndBootReset *>(Action.get());
  Reset_ = std::move(Action);
}

const std::u16string &Platform::Console() const {
  // Gives the returned reference something lasting to point to when the sink keeps no text.
  static const std::u16string Nothing;
  const std::u16string *Kept = Console_->Captured();
  return Kept != nullptr ? *Kept : Nothing;
}

std::string Platform::ConsoleUtf8() const {
  return Utf16ToUtf8(Console());
}

void Platform::ClearConsole() {
  if (std::u16string *Kept = Console_->Captured()) {
    Kept->clear();
  }
}

void Platform::SetKeyScript(const std::string &Keys) {
  UseKeys(std::make_unique<ScriptKeys>(Keys));
}

void Platform::SetTimeMode(TimeMode Mode) {
  // Fixed matches neither branch and changes nothing: on a platform still using the default clock,
  // the system clock keeps running until SetFixedTime is called.
  if (Mode == TimeMode::Fail) {
    ReplaceClock(std::make_unique<FailingClock>());
  } else if (Mode == TimeMode::Host) {
    ReplaceClock(std::make_unique<SystemClock>());
  }
}

void Platform::SetFixedTime(const EFI_TIME &Time) {
  ReplaceClock(std::make_unique<FixedClock>(Time));
}

bool Platform::SetFixedTime(const std::string &Text) {
  EFI_TIME Time{};
  // Malformed text returns before the clock is touched, so the previous one stays in use.
  if (!FixedClock::Parse(Text, &Time)) {
    return false;
  }
  SetFixedTime(Time);
  return true;
}

void Platform::SetKeyInputPresent(bool Present) {
  // Repeating the current state must do nothing: a second install on the same handle would be
  // refused, and a second uninstall would find no handle.
  if (Present == KeyInputPresent_) {
    return;
  }
  KeyInputPresent_ = Present;
  if (Present) {
    // Uninstalling the protocol removed the console's handle with it: a new
    // one carries the protocol again.
    EFI_HANDLE Console =
        Handles_.count(SystemTable_.ConsoleInHandle) != 0 ? SystemTable_.ConsoleInHandle : nullptr;
    // Install reuses a handle that still exists and makes a new one for null. Handle values are
    // never reissued, so a removed console handle cannot match someone else's. The table is
    // updated because the value may have changed.
    Install(&Console, gEfiSimpleTextInputExProtocolGuid, &TextInEx_);
    SystemTable_.ConsoleInHandle = Console;
    SystemTable_.ConsoleOutHandle = Console;
  } else {
    Uninstall(SystemTable_.ConsoleInHandle, gEfiSimpleTextInputExProtocolGuid, &TextInEx_);
  }
}

// Checked a word at a time: every pool block is checked when it is freed,
// and a byte loop over the log buffer was a tenth of a fuzzed run.
// Every byte is zero when the first is and each byte equals the next: one
// memcmp of the block against itself shifted by a byte, which the C
// library does many bytes at a time (and a sanitizer checks as one range).
bool AllZero(const void *Block, size_t Size) {
  const uint8_t *Bytes = static_cast<const uint8_t *>(Block);
  // For the bytes 0, 0, 5 the first is zero, but comparing 0, 0 with 0, 5 fails. A single byte
  // leaves a compare of length 0, which succeeds, so the first test alone decides; an empty block
  // counts as zero.
  return Size == 0 || (Bytes[0] == 0 && std::memcmp(Bytes, Bytes + 1, Size - 1) == 0);
}

std::vector<FreedBlock> Platform::LiveBlockStates() const {
  std::vector<FreedBlock> States;
  for (const auto &Block : LiveBlocks_) {
    States.push_back({Block.second, AllZero(Block.first, Block.second)});
  }
  return States;
}

MappedDriveFiles &Platform::MappedDrives() const {
  // Callers that need drives cannot go on with another file system, so this aborts instead of
  // returning an error.
  if (Drives_ == nullptr) {
    std::fprintf(stderr, "host: the files are not on mapped drives\n");
    std::abort();
  }
  return *Drives_;
}

void Platform::MapDrive(const std::string &Drive, const std::string &HostDir) {
  MappedDrives().MapDrive(Drive, HostDir);
}

void Platform::SetCurrentDirectory(const std::string &ShellPath) {
  MappedDrives().SetCurrentDirectory(ShellPath);
}

std::string Platform::HostPath(const std::u16string &ShellName) const {
  return MappedDrives().Resolve(ShellName);
}

std::function<void(Platform &)> &Platform::OnResetSystem() {
  if (EndBoot_ == nullptr) {
    std::fprintf(stderr, "host: the reset does not end an emulated boot\n");
    std::abort();
  }
  return EndBoot_->Hook;
}

std::optional<Fault> Platform::Enter(Service S) {
  // Incremented before the compare because Nth counts from 1: a fault with Nth = 2 skips the first
  // call and hits the second. The count rises whether or not a fault applies.
  unsigned Index = ++Calls_[static_cast<size_t>(S)];
  for (const auto &F : Faults_) {
    // The first match in the order of AddFault wins. Faults are not used up, so after
    // ResetCallCounts the same one strikes again at its N-th call.
    if (F.Svc == S && F.Nth == Index) {
      return F;
    }
  }
  return std::nullopt;
}

// Stores the interface pointer as given, so the caller's object must outlive the entry. On failure
// *Handle is left unchanged.
EFI_STATUS Platform::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  EFI_HANDLE Target = *Handle;
  if (Target == nullptr) {
    Target = reinterpret_cast<EFI_HANDLE>(NextHandle_);
    NextHandle_ += 0x10;
    // The empty record makes the handle known before the shared code below adds its first
    // protocol.
    Handles_[Target] = HandleRecord{};
  } else if (Handles_.find(Target) == Handles_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  auto &Record = Handles_[Target];
  for (const auto &P : Record.Protocols) {
    if (SameGuid(P.first, Guid)) {
      return EFI_INVALID_PARAMETER; // one instance of a protocol per handle
    }
  }
  Record.Protocols.push_back({GuidBytes(Guid), Interface});
  *Handle = Target;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface) {
  auto It = Handles_.find(Handle);
  if (It == Handles_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  auto &Protocols = It->second.Protocols;
  for (auto P = Protocols.begin(); P != Protocols.end(); ++P) {
    // Both GUID and pointer must match; the right GUID with another interface ends in
    // EFI_NOT_FOUND.
    if (SameGuid(P->first, Guid) && P->second == Interface) {
      // Erasing invalidates P, so the function must return from here without continuing the loop.
      Protocols.erase(P);
      // A handle without protocols is gone, except the image's own.
      if (Protocols.empty() && Handle != ImageHandle_) {
        Handles_.erase(It);
      }
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

void *Platform::Lookup(EFI_HANDLE Handle, const EFI_GUID &Guid) const {
  auto It = Handles_.find(Handle);
  if (It == Handles_.end()) {
    return nullptr;
  }
  for (const auto &P : It->second.Protocols) {
    if (SameGuid(P.first, Guid)) {
      return P.second;
    }
  }
  return nullptr;
}

// Returns a copy in ascending handle order, so a caller may install or uninstall while walking it.
// The break lists a handle once.
std::vector<EFI_HANDLE> Platform::HandlesWith(const EFI_GUID &Guid) const {
  std::vector<EFI_HANDLE> Found;
  for (const auto &H : Handles_) {
    for (const auto &P : H.second.Protocols) {
      if (SameGuid(P.first, Guid)) {
        Found.push_back(H.first);
        break;
      }
    }
  }
  return Found;
}

EFI_STATUS Platform::LoadDriver() {
  if (DriverLoaded_) {
    return EFI_ACCESS_DENIED;
  }
  EFI_HANDLE Image = nullptr;
  // Clears whatever an earlier load left, above all its Unload hook, which UnloadDriver would
  // otherwise still call.
  LoadedImage_ = EFI_LOADED_IMAGE_PROTOCOL{};
  LoadedImage_.Revision = 0x1000;
  LoadedImage_.SystemTable = &SystemTable_;
  LoadedImage_.ImageCodeType = 3; // EfiBootServicesCode
  LoadedImage_.ImageDataType = EfiBootServicesData;
  Install(&Image, gEfiLoadedImageProtocolGuid, &LoadedImage_);
  // Set before the entry point runs, so that Uninstall already spares the image's handle if it
  // becomes empty.
  ImageHandle_ = Image;
  EFI_STATUS Status = ZelModuleEntryPoint(Image, &SystemTable_);
  if (EFI_ERROR(Status)) {
    // The firmware unloads an image whose entry failed.
    Uninstall(Image, gEfiLoadedImageProtocolGuid, &LoadedImage_);
    // Uninstall keeps the image handle even when empty, so it is erased by hand, along with any
    // protocol the failed entry left on it.
    Handles_.erase(Image);
    ImageHandle_ = nullptr;
    return Status;
  }
  DriverLoaded_ = true;
  return Status;
}

EFI_STATUS Platform::UnloadDriver() {
  // The image sets Unload itself while its entry point runs; one that does not stays loaded until
  // a power cycle.
  if (!DriverLoaded_ || LoadedImage_.Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = LoadedImage_.Unload(ImageHandle_);
  // If the hook refuses, the driver stays loaded with its handle and protocols untouched.
  if (!EFI_ERROR(Status)) {
    Uninstall(ImageHandle_, gEfiLoadedImageProtocolGuid, &LoadedImage_);
    Handles_.erase(ImageHandle_);
    ImageHandle_ = nullptr;
    DriverLoaded_ = false;
  }
  return Status;
}

// EndBoot's longjmp lands here past every frame Body called, without their
// destructors: see the rule at Guard's declaration.
RunOutcome Platform::Guard(const std::function<SHELL_STATUS()> &Body) {
  RunOutcome Outcome;
  std::jmp_buf Target;
  // Saved so that guards can nest: an inner one restores the outer target when it finishes. The
  // flags below are shared, however, and start afresh with each guard.
  std::jmp_buf *Previous = ResetTarget_;
  ResetTarget_ = &Target;
  ResetRequested_ = false;
  Halted_ = false;
  Ended_ = false;
  // setjmp gives 0 on the direct pass and 1 when EndBoot or EndCommand jumps back, so the else
  // branch runs only for an early end.
  if (setjmp(Target) == 0) {
    Outcome.Status = Body();
  } else {
    Outcome.Reset = ResetRequested_;
    Outcome.Halted = Halted_;
    Outcome.Ended = Ended_;
    // Body never returned, so there is no status to report; the three flags tell how it ended.
    Outcome.Status = 0;
  }
  ResetTarget_ = Previous;
  return Outcome;
}

void Platform::EndBoot(bool Halted) {
  if (Halted) {
    Halted_ = true;
  } else {
    // Set before the back end acts, so that code it calls already sees ResetRequested() as true. A
    // dead loop skips the back end altogether.
    ResetRequested_ = true;
    Reset_->Reset(*this);
  }
  // Without a guard there is nowhere to jump, so the process ends: exit code 98 for a dead loop,
  // 99 for a reset.
  if (ResetTarget_ == nullptr) {
    std::fprintf(stderr, "host: %s outside a guarded run\n", Halted ? "dead loop" : "system reset");
    std::exit(Halted ? 98 : 99);
  }
  std::longjmp(*ResetTarget_, 1);
}

void Platform::EndCommand() {
  // Neither the reset flag nor the back end is touched, so the caller of Guard can tell this from
  // a reboot and go on using the loaded driver.
  Ended_ = true;
  if (ResetTarget_ == nullptr) {
    std::fprintf(stderr, "host: a command ended outside a guarded run\n");
    std::exit(99);
  }
  std::longjmp(*ResetTarget_, 1);
}

RunOutcome Platform::Execute(const std::vector<std::u16string> &Argv) {
  if (Argv.empty()) {
    return RunOutcome{};
  }
  EFI_GUID DynGuid = gEfiShellDynamicCommandProtocolGuid;
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = nullptr;
  for (EFI_HANDLE H : HandlesWith(DynGuid)) {
    auto *Candidate = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Lookup(H, DynGuid));
    if (Candidate != nullptr && Candidate->CommandName != nullptr) {
      // The shell matches command names without regard to case.
      if (SameNameIgnoringCase(Candidate->CommandName, Argv[0])) {
        Command = Candidate;
        break;
      }
    }
  }
  if (Command == nullptr) {
    std::u16string Message = u"'" + Argv[0] +
                             u"' is not recognized as an internal or external command, "
                             u"operable program, or script file.\r\n";
    // Written straight to the sink, not through the OutputString service, so it is not counted and
    // no injected fault can stop it. The echo hook is therefore called by hand.
    Console_->Write(Message.c_str());
    if (ConsoleEcho) {
      ConsoleEcho(Message.c_str());
    }
    RunOutcome Outcome;
    Outcome.Status = 3; // SHELL_NOT_FOUND... as the shell reports an unknown command
    return Outcome;
  }
  // The shell owns the argument strings for the duration of the call.
  std::vector<std::u16string> Words = Argv;
  std::vector<CHAR16 *> Pointers;
  Pointers.reserve(Words.size() + 1);
  for (auto &W : Words) {
    Pointers.push_back(W.data());
  }
  // A null entry closes the array but is not counted in Argc: two words give three pointers and an
  // Argc of 2.
  Pointers.push_back(nullptr);
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Pointers.data();
  Parameters.Argc = Words.size();
  // These vectors live in a frame outside Guard, so a jump out of the handler lands below them and
  // they are still destroyed normally.
  return Guard([&]() { return Command->Handler(Command, &SystemTable_, &Parameters, &Shell_); });
}

// Does not call the driver's Unload hook, since a reboot gives it no chance to tidy up. Call it
// only after Guard has returned, because the driver's frames may still use the pool memory
// released here.
void Platform::PowerCycle() {
  for (auto &Block : LiveBlocks_) {
    std::free(Block.first);
  }
  LiveBlocks_.clear();
  // The file system must be told of each close while the table still holds the keys; clearing
  // first would lose them.
  for (const auto &Open : OpenFiles_) {
    Files_->Close(Open.second.File);
  }
  OpenFiles_.clear();
  Variables_->PowerCycle();
  Keys_->PowerCycle();
  EFI_GUID ShellGuid = EFI_SHELL_PROTOCOL_GUID;
  std::vector<EFI_HANDLE> Keep = HandlesWith(ShellGuid);
  // Added by value, not found by GUID, because the console's protocol may be uninstalled at this
  // point. A value no longer in the map simply matches nothing.
  Keep.push_back(SystemTable_.ConsoleInHandle);
  for (auto It = Handles_.begin(); It != Handles_.end();) {
    bool Kept = false;
    for (EFI_HANDLE H : Keep) {
      Kept = Kept || H == It->first;
    }
    // erase returns the iterator after the removed entry; stepping on from the erased one would be
    // invalid.
    It = Kept ? std::next(It) : Handles_.erase(It);
  }
  LoadedImage_ = EFI_LOADED_IMAGE_PROTOCOL{};
  ImageHandle_ = nullptr;
  DriverLoaded_ = false;
  ResetRequested_ = false;
  Halted_ = false;
  // The driver's image-wide pointers went with the memory they lived in.
  ForgetDriverPointers();
}

} // namespace host

// The platform layer's host hooks: the debug channel and the dead loop.
VOID ZelPlatformDebugWrite(CONST CHAR8 *Bytes, UINTN Length) {
  // Length governs the copy, so Bytes needs no terminator. With no live platform, Current()
  // aborts.
  host::Platform::Current().AppendDebug(Bytes, static_cast<size_t>(Length));
}

[[noreturn]] VOID CpuDeadLoop(VOID) {
  // The driver expects this call never to return; the jump to the guard keeps that promise without
  // hanging the host.
  host::Platform::Current().EndBoot(true);
}

// The host platform: a real EFI_SYSTEM_TABLE whose boot services, runtime
// services, console, key input and shell protocol behave as the firmware's
// do, with pool accounting, a handle database, a call counter per service
// and fault injection, so that the driver's code runs unchanged on the host.
// What stands behind the variables, the console, the keys, the clock, the
// files and a reset is a back end (host/backends/) chosen when the machine
// is put together: the emulator and zelconfig differ only in those.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/Backends.h"
#include "platform/Text.h"
#include "platform/Uefi.h"

namespace host {

// Every service the emulator counts and can fail, by its UEFI member name.
enum class Service : unsigned {
  AllocatePool,
  FreePool,
  InstallProtocolInterface,
  UninstallProtocolInterface,
  HandleProtocol,
  LocateProtocol,
  LocateHandleBuffer,
  Stall,
  GetTime,
  GetVariable,
  SetVariable,
  ResetSystem,
  OutputString,
  Reset, // simple-text-input-ex Reset
  ReadKeyStrokeEx,
  CreateFile,
  SetFilePosition,
  GetFilePosition,
  ReadFile,
  WriteFile,
  FlushFile,
  CloseFile,
  DeleteFile,
  DeleteFileByName,
  Count
};
constexpr size_t kServiceCount = static_cast<size_t>(Service::Count);

const char *ServiceName(Service S);
std::optional<Service> ServiceFromName(const std::string &Name);
// "EFI_NOT_FOUND", "NOT_FOUND", a number; nullopt when not understood.
std::optional<EFI_STATUS> StatusFromName(const std::string &Name);
std::string StatusName(EFI_STATUS Status);

// What an injected fault does to the N-th call of its service.
enum class FaultKind {
  Status,      // the call returns Status and does nothing else
  NullAddress, // AllocatePool: EFI_SUCCESS with a NULL address
  ShortWrite,  // WriteFile: EFI_SUCCESS, but only half the bytes (at least one fewer) are written
};

struct Fault {
  Service Svc;
  unsigned Nth = 1; // 1-based call index
  FaultKind Kind = FaultKind::Status;
  EFI_STATUS Status = EFI_DEVICE_ERROR;
};

// Parses "SERVICE[#N][=STATUS|NULL|SHORT]".
std::optional<Fault> ParseFault(const std::string &Text, std::string *Error);

struct FreedBlock {
  size_t Size;
  bool WasZero;
};

// True when all Size bytes at Block are zero.
bool AllZero(const void *Block, size_t Size);

enum class TimeMode { Host, Fixed, Fail };

// How one command invocation ended.
struct RunOutcome {
  bool Reset = false;  // ResetSystem was called (the emulated boot ended)
  bool Halted = false; // the command stopped in a dead loop after a failed reset
  bool Ended = false;  // EndCommand ended it at a key prompt (Ctrl-C at zel-shell's prompt)
  SHELL_STATUS Status = 0;
};

class MappedDriveFiles;
class EndBootReset;

class Platform {
public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The one live platform; the UEFI services are plain functions and find
  // their state here.
  static Platform &Current();

  EFI_SYSTEM_TABLE *SystemTable() { return &SystemTable_; }
  EFI_SHELL_PROTOCOL *Shell() { return &Shell_; }
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *TextInputEx() { return &TextInEx_; }

  // --- Back ends -------------------------------------------------------------
  // The defaults: variables in memory, a capturing console, keys from an
  // (empty) script, the system clock, drives mapped to host directories
  // (none yet), and a reset that ends the emulated boot.
  void UseVariables(std::unique_ptr<VariableStore> Store) { Variables_ = std::move(Store); }
  void UseConsole(std::unique_ptr<ConsoleSink> Sink) { Console_ = std::move(Sink); }
  void UseKeys(std::unique_ptr<KeySource> Keys) { Keys_ = std::move(Keys); }
  void UseClock(std::unique_ptr<Clock> C);
  void UseFiles(std::unique_ptr<FileSystem> Files);
  void UseReset(std::unique_ptr<ResetAction> Action);
  VariableStore &Variables() { return *Variables_; }
  FileSystem &Files() { return *Files_; }
  Clock &TimeSource() { return *Clock_; }

  // --- Console ---------------------------------------------------------------
  // What a capturing console kept (empty with another console).
  const std::u16string &Console() const;
  std::string ConsoleUtf8() const;
  void ClearConsole();
  // Called with every string the console receives (for live echo).
  std::function<void(const CHAR16 *)> ConsoleEcho;

  // --- Debug channel ----------------------------------------------------------
  const std::string &DebugText() const { return Debug_; }
  void ClearDebug() { Debug_.clear(); }
  void AppendDebug(const char *Bytes, size_t Length) { Debug_.append(Bytes, Length); }

  // --- Keys -------------------------------------------------------------------
  // Without the protocol, LocateProtocol of simple-text-input-ex fails.
  void SetKeyInputPresent(bool Present);
  // Keys from a script (see ScriptKeys).
  void SetKeyScript(const std::string &Keys);

  // --- Time -------------------------------------------------------------------
  // A virtual clock: Stall lets no real time pass. The three setters below
  // keep it; UseClock takes the clock as it is.
  void SetVirtualTime(bool Virtual) { Clock_->Virtual = Virtual; }
  uint64_t StalledMicroseconds() const { return StalledMicros_; }
  // Host: the system clock; Fail: GetTime fails; Fixed: the clock stays as
  // SetFixedTime made it.
  void SetTimeMode(TimeMode Mode);
  void SetFixedTime(const EFI_TIME &Time);
  // "YYYY-MM-DDTHH:MM:SS"; false when malformed (the fields are not range checked).
  bool SetFixedTime(const std::string &Text);

  // --- Variables (host-side access to the variable back end) -----------------
  void PutVariable(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                   const std::vector<uint8_t> &Data) {
    Variables_->Put(Name, Guid, Attributes, Data);
  }
  std::optional<Variable> FindVariable(const std::u16string &Name, const EFI_GUID &Guid) const {
    return Variables_->Find(Name, Guid);
  }
  void DeleteVariable(const std::u16string &Name, const EFI_GUID &Guid) { Variables_->Erase(Name, Guid); }

  // --- Pool accounting --------------------------------------------------------
  size_t LiveBlockCount() const { return LiveBlocks_.size(); }
  const std::vector<FreedBlock> &FreedBlocks() const { return Freed_; }
  size_t UnknownFrees() const { return UnknownFrees_; }
  size_t Allocations() const { return Allocations_; }
  // Size of each block still allocated and whether all its bytes are zero
  // (a block whose FreePool failed stays here).
  std::vector<FreedBlock> LiveBlockStates() const;
  // Forgets the freed blocks seen so far, so that long runs (fuzzing) keep
  // the record small.
  void ClearFreedBlocks() { Freed_.clear(); }

  // --- Files ------------------------------------------------------------------
  // With the mapped-drives file system (the default):
  // maps a drive name such as "fs0" (case-insensitive) to a host directory;
  void MapDrive(const std::string &Drive, const std::string &HostDir);
  // the shell's current directory: a drive and a path on it ("fs0:\logs");
  void SetCurrentDirectory(const std::string &ShellPath);
  // the host path of a shell file name, or empty when it names no mapped drive.
  std::string HostPath(const std::u16string &ShellName) const;
  MappedDriveFiles &MappedDrives() const;
  size_t OpenFileCount() const { return OpenFiles_.size(); }

  // --- Calls and faults -------------------------------------------------------
  unsigned CallCount(Service S) const { return Calls_[static_cast<size_t>(S)]; }
  void ResetCallCounts() { Calls_.fill(0); }
  void AddFault(const Fault &F) { Faults_.push_back(F); }
  void ClearFaults() { Faults_.clear(); }
  // Counts the call and returns the fault that applies to it, if any.
  std::optional<Fault> Enter(Service S);

  // --- Handle database --------------------------------------------------------
  EFI_STATUS Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface);
  EFI_STATUS Uninstall(EFI_HANDLE Handle, const EFI_GUID &Guid, void *Interface);
  void *Lookup(EFI_HANDLE Handle, const EFI_GUID &Guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Guid) const;
  size_t HandleCount() const { return Handles_.size(); }

  // --- Driver and shell -------------------------------------------------------
  // Loads the driver: an image handle with its loaded-image protocol, then
  // the image's entry point. Returns the entry's status.
  EFI_STATUS LoadDriver();
  // Calls the Unload hook the image installed; EFI_UNSUPPORTED without one.
  EFI_STATUS UnloadDriver();
  EFI_HANDLE ImageHandle() const { return ImageHandle_; }
  bool DriverLoaded() const { return DriverLoaded_; }

  // Runs one shell command line (Argv[0] is the command) the way the UEFI
  // Shell does: finds the dynamic command by name among the installed
  // protocol instances and calls its Handler. An unknown command prints the
  // shell's message and gives SHELL_STATUS 3 (not found).
  RunOutcome Execute(const std::vector<std::u16string> &Argv);
  // Runs Body under the reset guard: ResetSystem and the dead loop end it.
  //
  // They end it as the firmware's reset ends a boot, at once: EndBoot
  // longjmps back to Guard's setjmp, and no destructor of any frame in
  // between runs. So no frame between Guard and EndBoot may own anything
  // that needs cleaning up: no std::string, vector, unique_ptr, lock or
  // signal mask held in a local, no heap memory of its own. The driver's
  // frames are plain C-like code; the service frames (Services.cpp) call
  // EndBoot with nothing alive but the platform itself; a back end's
  // reset (ResetAction::Reset) does its work and returns before the jump.
  // What lives on past the jump (pool memory, open files, the run's state)
  // belongs to the platform, which frees it at PowerCycle or at its end.
  RunOutcome Guard(const std::function<SHELL_STATUS()> &Body);

  // With the end-boot reset (the default): called by a successful
  // ResetSystem just before the emulated boot ends, where the simulated
  // platform firmware performs the pending request.
  std::function<void(Platform &)> &OnResetSystem();

  // --- Power cycle (zel-shell's reboot) ------------------------------------------
  // Starts the machine afresh after a reset: the driver and every handle but
  // the console's and the shell's are gone, and so are pool memory, open
  // files, volatile variables and a waiting key; non-volatile variables, the
  // console and debug text, drives, clock, key script position, call
  // counters and faults stay. LoadDriver may then be called again.
  void PowerCycle();

  // Called by ResetSystem and CpuDeadLoop: never return (see Guard for
  // what their callers may not own).
  [[noreturn]] void EndBoot(bool Halted);
  // Ends the guarded command where it waits for a key, the machine left
  // running (a person's Ctrl-C): the same jump, with the same rule for its
  // callers; the caller has ended the run's state first (EndRunEarly).
  [[noreturn]] void EndCommand();
  bool ResetRequested() const { return ResetRequested_; }

  // Platform-side state of one open file: the file system's key for it.
  struct OpenFile {
    std::string File;
    uint64_t Position = 0;
  };

private:
  friend struct Services;
  void ReplaceClock(std::unique_ptr<Clock> C);
  // Points the service tables at the services (Services.cpp).
  void WireServices();

  // Clears the driver's environment and image-wide pointers, which point
  // into this platform.
  static void ForgetDriverPointers();

  EFI_SYSTEM_TABLE SystemTable_{};
  EFI_BOOT_SERVICES BootServices_{};
  EFI_RUNTIME_SERVICES RuntimeServices_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL ConOut_{};
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL TextInEx_{};
  EFI_SHELL_PROTOCOL Shell_{};
  EFI_LOADED_IMAGE_PROTOCOL LoadedImage_{};

  std::unique_ptr<VariableStore> Variables_;
  std::unique_ptr<ConsoleSink> Console_;
  std::unique_ptr<KeySource> Keys_;
  std::unique_ptr<Clock> Clock_;
  std::unique_ptr<FileSystem> Files_;
  std::unique_ptr<ResetAction> Reset_;
  MappedDriveFiles *Drives_ = nullptr; // Files_ while it is the mapped-drives one
  EndBootReset *EndBoot_ = nullptr;    // Reset_ while it is the end-boot one
  std::function<void(Platform &)> NoHook_;

  std::string Debug_;
  bool KeyInputPresent_ = true;
  uint64_t StalledMicros_ = 0;

  std::map<void *, size_t> LiveBlocks_;
  std::vector<FreedBlock> Freed_;
  size_t UnknownFrees_ = 0;
  size_t Allocations_ = 0;

  std::map<void *, OpenFile> OpenFiles_;
  uintptr_t NextFileHandle_ = 0x1000;

  std::array<unsigned, kServiceCount> Calls_{};
  std::vector<Fault> Faults_;

  struct HandleRecord {
    std::vector<std::pair<std::array<uint8_t, 16>, void *>> Protocols;
  };
  std::map<EFI_HANDLE, HandleRecord> Handles_;
  uintptr_t NextHandle_ = 0x100;
  std::vector<EFI_HANDLE> HandleBuffers_; // not used; LocateHandleBuffer returns pool memory

  EFI_HANDLE ImageHandle_ = nullptr;
  bool DriverLoaded_ = false;

  std::jmp_buf *ResetTarget_ = nullptr;
  bool ResetRequested_ = false;
  bool Halted_ = false;
  bool Ended_ = false;

  static Platform *Current_;
};

} // namespace host

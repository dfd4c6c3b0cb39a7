// The small interfaces behind the host platform's services. The platform
// owns one back end of each kind; what it counts, fails and accounts for is
// its own business, and each back end only answers for its kind of host
// device: a variable store, a console, a key source, a clock, a file system
// and what a system reset means.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Uefi.h"

namespace host {

class Platform;

std::array<uint8_t, 16> GuidBytes(const EFI_GUID &Guid);

using VariableKey = std::pair<std::u16string, std::array<uint8_t, 16>>;
struct Variable {
  uint32_t Attributes = 0;
  std::vector<uint8_t> Data;
};

// GetVariable's answer for a variable that was found (its attributes
// Stored and its data Bytes[0..Length)): the size rules
// (EFI_BUFFER_TOO_SMALL with the size needed, a NULL buffer), then the
// data and attributes. Shared by every variable back end.
EFI_STATUS AnswerGetVariable(uint32_t Stored, const uint8_t *Bytes, size_t Length, UINT32 *Attributes,
                             UINTN *DataSize, VOID *Data);

class VariableStore {
public:
  virtual ~VariableStore() = default;
  // GetVariable and SetVariable once the platform has checked the arguments
  // (Name is not empty, Data is set when DataSize is not 0).
  virtual EFI_STATUS Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data) = 0;
  virtual EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                         const std::vector<uint8_t> &Data) = 0;
  // Host-side access for the tools around the driver (the simulated
  // firmware, the shell's built-ins, the tests).
  virtual std::optional<Variable> Find(const std::u16string &Name, const EFI_GUID &Guid) = 0;
  void Put(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
           const std::vector<uint8_t> &Data) {
    Set(Name, Guid, Attributes, Data);
  }
  void Erase(const std::u16string &Name, const EFI_GUID &Guid) { Set(Name, Guid, 0, {}); }
  // A power cycle: volatile variables are gone.
  virtual void PowerCycle() {}
  // Makes the store persistent where it has a home (a file); false with a
  // message when that fails.
  virtual bool Flush(std::string *) { return true; }
};

class ConsoleSink {
public:
  virtual ~ConsoleSink() = default;
  virtual void Write(const CHAR16 *Text) = 0;
  // The text kept by a capturing console; nullptr for one that keeps none.
  virtual std::u16string *Captured() { return nullptr; }
};

class KeySource {
public:
  virtual ~KeySource() = default;
  // The input's Reset: a prompt is about to poll.
  virtual void Reset() {}
  // A key waiting, 0 when none.
  virtual CHAR16 Poll() = 0;
  // True once no key can come any more (the input has ended).
  virtual bool Ended() { return false; }
  // The machine was switched off and on: a waiting key is gone.
  virtual void PowerCycle() {}
};

class Clock {
public:
  virtual ~Clock() = default;
  virtual EFI_STATUS Now(EFI_TIME *Time) = 0;
  // Stall: a virtual clock lets no real time pass.
  virtual void Wait(uint64_t Microseconds);
  bool Virtual = false;
};

class FileSystem {
public:
  virtual ~FileSystem() = default;
  // The file a shell file name stands for (a key the other members take);
  // empty when it names nothing this file system holds.
  virtual std::string Resolve(const std::u16string &ShellName) const = 0;
  // Creates the file when absent; an existing file is opened as it is.
  virtual EFI_STATUS Open(const std::string &File) = 0;
  virtual EFI_STATUS Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) = 0;
  virtual EFI_STATUS Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) = 0;
  // A handle's flush and close: each Open is matched by one Close.
  virtual EFI_STATUS Flush(const std::string &) { return EFI_SUCCESS; }
  virtual EFI_STATUS Close(const std::string &) { return EFI_SUCCESS; }
  // EFI_NOT_FOUND when there is no such file.
  virtual EFI_STATUS Remove(const std::string &File) = 0;
};

class ResetAction {
public:
  virtual ~ResetAction() = default;
  // Called by a successful ResetSystem just before the platform ends the boot.
  virtual void Reset(Platform &Plat) = 0;
};

} // namespace host

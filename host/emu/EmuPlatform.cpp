/*
 * Emulates enough UEFI firmware and shell in a host process to load a driver, run its shell
 * command and watch what it does. The Platform constructor fills the boot, runtime, console and
 * shell tables with the static functions of Services, which find their state through the single
 * current Platform. Each of these functions except TextReset first calls Enter, which counts the
 * call and may hand back a planned fault to act out. The usual order is LoadDriver, then Execute,
 * which runs the command inside Guard. A reset or dead loop leaves that run by longjmp through
 * EndBoot, and PowerCycle then models the restart, after which the driver must be loaded again.
 */
#include "emu/EmuPlatform.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ZelShellCommands.h"

namespace fs = std::filesystem;

namespace emu {

// Set by the constructor and cleared by the destructor. UEFI service calls carry no context
// pointer to the platform, so Services has to reach its state through this static.
Platform *Platform::Current_ = nullptr;

namespace {

// Indexed by the Service enum in both directions, so the order here must be that of the enum. A
// name left out would leave a null pointer at the end, which ServiceFromName would then compare
// against.
const char *const kServiceNames[kServiceCount] = {"AllocatePool",
                                                  "FreePool",
                                                  "InstallProtocolInterface",
                                                  "UninstallProtocolInterface",
                                                  "HandleProtocol",
                                                  "LocateProtocol",
                                                  "LocateHandleBuffer",
                                                  "Stall",
                                                  "GetTime",
                                                  "GetVariable",
                                                  "SetVariable",
                                                  "ResetSystem",
                                                  "OutputString",
                                                  "Reset",
                                                  "ReadKeyStrokeEx",
                                                  "CreateFile",
                                                  "SetFilePosition",
                                                  "GetFilePosition",
                                                  "ReadFile",
                                                  "WriteFile",
                                                  "FlushFile",
                                                  "CloseFile",
                                                  "DeleteFile",
                                                  "DeleteFileByName"};

struct StatusName_ {
  const char *Name;
  EFI_STATUS Status;
};
// Each name must start with "EFI_": StatusFromName also accepts the name with its first four
// characters cut off. A status without a row still works, as a number.
const StatusName_ kStatusNames[] = {
    {"EFI_SUCCESS", EFI_SUCCESS},
    {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
    {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
    {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
    {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
    {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
    {"EFI_NOT_READY", EFI_NOT_READY},
    {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
    {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
    {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
    {"EFI_VOLUME_FULL", EFI_VOLUME_FULL},
    {"EFI_NOT_FOUND", EFI_NOT_FOUND},
    {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
};

// Changes ASCII letters only, whatever the host's locale is. The bytes of a multi-byte UTF-8
// character lie outside A to Z and pass through as they are.
std::string Lower(std::string Text) {
  for (char &C : Text) {
    if (C >= 'A' && C <= 'Z') {
      C = static_cast<char>(C - 'A' + 'a');
    }
  }
  return Text;
}

bool SameGuid(const std::array<uint8_t, 16> &A, const EFI_GUID &B) {
  return A == GuidBytes(B);
}

} // namespace

// Gives a GUID a form that can be compared and used as a map key. The bytes are in memory order,
// so on a little-endian host a GUID printed as 8BE4DF61-93CA-... starts 61 df e4 8b ca 93. The
// variable store file uses this byte order too.
std::array<uint8_t, 16> GuidBytes(const EFI_GUID &Guid) {
  std::array<uint8_t, 16> Bytes{};
  std::memcpy(Bytes.data(), &Guid, 16);
  return Bytes;
}

const char *ServiceName(Service S) {
  return kServiceNames[static_cast<size_t>(S)];
}

std::optional<Service> ServiceFromName(const std::string &Name) {
  for (size_t I = 0; I < kServiceCount; I++) {
    if (Name == kServiceNames[I]) {
      return static_cast<Service>(I);
    }
  }
  return std::nullopt;
}

// Accepts "EFI_NOT_FOUND", "NOT_FOUND" or a number; names are case-sensitive.
std::optional<EFI_STATUS> StatusFromName(const std::string &Name) {
  for (const auto &Row : kStatusNames) {
    if (Name == Row.Name || Name == std::string(Row.Name).substr(4)) {
      return Row.Status;
    }
  }
  // Base 0 lets the prefix choose the radix: "0x10" is 16, "010" is 8 and "10" is 10. Hex digits
  // without 0x, such as "abc", pass the character test but stop strtoull at once, so the check of
  // End refuses them. The number is the whole status value: a plain 14 lacks the high bit that
  // EFI_ERROR looks for.
  if (!Name.empty() && Name.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos) {
    char *End = nullptr;
    unsigned long long Value = std::strtoull(Name.c_str(), &End, 0);
    if (End != nullptr && *End == 0) {
      return static_cast<EFI_STATUS>(Value);
    }
  }
  return std::nullopt;
}

std::string StatusName(EFI_STATUS Status) {
  for (const auto &Row : kStatusNames) {
    if (Row.Status == Status) {
      return Row.Name;
    }
  }
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Status));
  return Text;
}

// Reads SERVICE[#N][=VALUE]. For "SetVariable#2=DEVICE_ERROR" the part after '=' is cut off first,
// then "#2", which leaves the service name; the second SetVariable call will then return
// EFI_DEVICE_ERROR. Without "#N" or "=VALUE" the defaults of Fault stay in force. On failure
// *Error is written without a check, so Error must not be null.
std::optional<Fault> ParseFault(const std::string &Spec, std::string *Error) {
  Fault F;
  std::string Name = Spec;
  std::string Value;
  size_t Eq = Name.find('=');
  if (Eq != std::string::npos) {
    Value = Name.substr(Eq + 1);
    Name = Name.substr(0, Eq);
  }
  size_t Hash = Name.find('#');
  if (Hash != std::string::npos) {
    std::string Index = Name.substr(Hash + 1);
    Name = Name.substr(0, Hash);
    char *End = nullptr;
    unsigned long N = std::strtoul(Index.c_str(), &End, 10);
    // Zero is refused because Enter counts calls from 1, so a fault on call 0 could never match.
    if (Index.empty() || End == nullptr || *End != 0 || N == 0) {
      *Error = "bad call index in '" + Spec + "'";
      return std::nullopt;
    }
    F.Nth = static_cast<unsigned>(N);
  }
  auto S = ServiceFromName(Name);
  if (!S) {
    *Error = "unknown service '" + Name + "'";
    return std::nullopt;
  }
  F.Svc = *S;
  // NULL and SHORT choose a kind of fault instead of an error status. The status is EFI_SUCCESS
  // because the point of both is a call that reports success without having done the full work:
  // AllocatePool yields a null address, WriteFile writes half.
  if (Value == "NULL") {
    F.Kind = FaultKind::NullAddress;
    F.Status = EFI_SUCCESS;
  } else if (Value == "SHORT") {
    F.Kind = FaultKind::ShortWrite;
    F.Status = EFI_SUCCESS;
  } else if (!Value.empty()) {
    auto Status = StatusFromName(Value);
    if (!Status) {
      *Error = "unknown status '" + Value + "'";
      return std::nullopt;
    }
    F.Status = *Status;
  }
  return F;
}

std::string Utf16ToUtf8(const std::u16string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); I++) {
    uint32_t C = Text[I];
    // Joins a surrogate pair into one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600, written below as F0 9F 98 80. The extra I++ skips the low half. A surrogate without
    // its partner is not joined and comes out as three bytes of its own.
    if (C >= 0xD800 && C <= 0xDBFF && I + 1 < Text.size() && Text[I + 1] >= 0xDC00 && Text[I + 1] <= 0xDFFF) {
      C = 0x10000 + ((C - 0xD800) << 10) + (Text[I + 1] - 0xDC00);
      I++;
    }
    if (C < 0x80) {
      Out += static_cast<char>(C);
    } else if (C < 0x800) {
      Out += static_cast<char>(0xC0 | (C >> 6));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      Out += static_cast<char>(0xE0 | (C >> 12));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      Out += static_cast<char>(0xF0 | (C >> 18));
      Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      Out += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  return Out;
}

// Lenient by design of its loop: nothing is rejected. The lead byte tells how many bytes follow,
// and each adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9. A sequence cut off
// by the end of the text yields the bits gathered so far, and a stray continuation byte becomes a
// character with its own value.
std::u16string Utf8ToUtf16(const std::string &Text) {
  std::u16string Out;
  for (size_t I = 0; I < Text.size();) {
    uint8_t B = static_cast<uint8_t>(Text[I]);
    uint32_t C = B;
    size_t Extra = 0;
    if (B >= 0xF0) {
      C = B & 0x07;
      Extra = 3;
    } else if (B >= 0xE0) {
      C = B & 0x0F;
      Extra = 2;
    } else if (B >= 0xC0) {
      C = B & 0x1F;
      Extra = 1;
    }
    I++;
    for (size_t K = 0; K < Extra && I < Text.size(); K++, I++) {
      C = (C << 6) | (static_cast<uint8_t>(Text[I]) & 0x3F);
    }
    // Above 0xFFFF a code point needs two UTF-16 units: 0x1F600 less 0x10000 is 0xF600, whose
    // upper ten bits give D83D and lower ten DE00.
    if (C >= 0x10000) {
      C -= 0x10000;
      Out += static_cast<char16_t>(0xD800 + (C >> 10));
      Out += static_cast<char16_t>(0xDC00 + (C & 0x3FF));
    } else {
      Out += static_cast<char16_t>(C);
    }
  }
  return Out;
}

// ---------------------------------------------------------------------------
// The services themselves: plain functions with the UEFI calling convention.
// ---------------------------------------------------------------------------

struct Services {
  static Platform &P() { return Platform::Current(); }

  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN Size, VOID **Buffer) {
    auto F = P().Enter(Service::AllocatePool);
    if (F) {
      // This fault reports success together with a null address, so a caller that checks the
      // status alone goes on with a null pointer. Other faults return their status and leave
      // *Buffer untouched.
      if (F->Kind == FaultKind::NullAddress) {
        if (Buffer != nullptr) {
          *Buffer = nullptr;
        }
        return EFI_SUCCESS;
      }
      return F->Status;
    }
    if (Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Pool memory holds whatever was there before: fill it with a pattern so
    // that code relying on zeroed memory shows up.
    void *Block = std::malloc(Size == 0 ? 1 : Size);
    if (Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(Block, 0xAF, Size == 0 ? 1 : Size);
    // The size asked for is recorded, not the one byte that a zero-size request really gets.
    // FreePool accepts only addresses found in this map, and the destructor and PowerCycle release
    // whatever is left in it.
    P().LiveBlocks_[Block] = Size;
    P().Allocations_++;
    *Buffer = Block;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FreePool(VOID *Buffer) {
    auto F = P().Enter(Service::FreePool);
    // The lookup comes before the fault is acted on, so a null, foreign or already freed pointer
    // counts as an unknown free even on a call that was meant to fail.
    auto It = P().LiveBlocks_.find(Buffer);
    if (It == P().LiveBlocks_.end()) {
      P().UnknownFrees_++;
      return EFI_INVALID_PARAMETER;
    }
    if (F) {
      // A failing FreePool leaves the block allocated, as firmware would.
      return F->Status;
    }
    // The contents must be looked at before std::free. Freed_ records the size and whether every
    // byte was zero, which shows whether the driver wiped the block before giving it back; a block
    // of size 0 counts as zero.
    const uint8_t *Bytes = static_cast<const uint8_t *>(Buffer);
    bool Zero = true;
    for (size_t I = 0; I < It->second; I++) {
      if (Bytes[I] != 0) {
        Zero = false;
        break;
      }
    }
    P().Freed_.push_back({It->second, Zero});
    P().LiveBlocks_.erase(It);
    std::free(Buffer);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE, VOID *Interface) {
    if (auto F = P().Enter(Service::InstallProtocolInterface)) {
      return F->Status;
    }
    if (Handle == nullptr || Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return P().Install(Handle, *Protocol, Interface);
  }

  static EFI_STATUS EFIAPI UninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol,
                                                      VOID *Interface) {
    if (auto F = P().Enter(Service::UninstallProtocolInterface)) {
      return F->Status;
    }
    if (Protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return P().Uninstall(Handle, *Protocol, Interface);
  }

  static EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
    if (auto F = P().Enter(Service::HandleProtocol)) {
      return F->Status;
    }
    if (Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    void *Found = P().Lookup(Handle, *Protocol);
    *Interface = Found;
    // Lookup gives null for an unknown handle as well as for a missing protocol, so both cases end
    // as EFI_UNSUPPORTED, with *Interface set to null.
    return Found != nullptr ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }

  static EFI_STATUS EFIAPI LocateProtocol(EFI_GUID *Protocol, VOID *, VOID **Interface) {
    if (auto F = P().Enter(Service::LocateProtocol)) {
      if (Interface != nullptr) {
        *Interface = nullptr;
      }
      return F->Status;
    }
    if (Protocol == nullptr || Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // The loop body returns at once, so the first handle that HandlesWith lists wins; the code
    // after the loop is reached only when no handle has the protocol.
    for (EFI_HANDLE H : P().HandlesWith(*Protocol)) {
      *Interface = P().Lookup(H, *Protocol);
      return EFI_SUCCESS;
    }
    *Interface = nullptr;
    return EFI_NOT_FOUND;
  }

  static EFI_STATUS EFIAPI LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *,
                                              UINTN *NoHandles, EFI_HANDLE **Buffer) {
    if (auto F = P().Enter(Service::LocateHandleBuffer)) {
      return F->Status;
    }
    if (SearchType != ByProtocol || Protocol == nullptr || NoHandles == nullptr || Buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> Found = P().HandlesWith(*Protocol);
    if (Found.empty()) {
      *NoHandles = 0;
      *Buffer = nullptr;
      return EFI_NOT_FOUND;
    }
    // The caller frees the buffer with FreePool; it is counted like any pool block.
    void *Block = nullptr;
    // Goes through the emulated AllocatePool, so this call also advances the AllocatePool count
    // and can hit a fault planned for it. The null check covers the fault that reports success
    // with a null address.
    EFI_STATUS Status = AllocatePool(EfiBootServicesData, Found.size() * sizeof(EFI_HANDLE), &Block);
    if (EFI_ERROR(Status) || Block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(Block, Found.data(), Found.size() * sizeof(EFI_HANDLE));
    *NoHandles = Found.size();
    *Buffer = static_cast<EFI_HANDLE *>(Block);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI Stall(UINTN Microseconds) {
    if (auto F = P().Enter(Service::Stall)) {
      return F->Status;
    }
    // The requested time is summed in both modes. With virtual time nothing sleeps, so a long
    // countdown passes at once while the total still shows how long the driver meant to wait.
    P().StalledMicros_ += Microseconds;
    if (!P().VirtualTime_) {
      std::this_thread::sleep_for(std::chrono::microseconds(Microseconds));
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetTime(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities) {
    if (auto F = P().Enter(Service::GetTime)) {
      return F->Status;
    }
    if (Time == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (Capabilities != nullptr) {
      Capabilities->Resolution = 1;
      Capabilities->Accuracy = 50000000;
      Capabilities->SetsToZero = FALSE;
    }
    // TimeMode::Fail makes each call fail for as long as the mode is set, whereas a fault from
    // Enter hits one numbered call. The capabilities above are filled in before this choice, so
    // they are valid even when the time is not.
    switch (P().TimeMode_) {
    case TimeMode::Fail:
      return EFI_DEVICE_ERROR;
    case TimeMode::Fixed:
      *Time = P().FixedTime_;
      return EFI_SUCCESS;
    case TimeMode::Host:
      break;
    }
    std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    std::memset(Time, 0, sizeof(*Time));
    // The C library counts years from 1900 and months from 0, EFI_TIME from year 0 and month 1:
    // tm_year 124 with tm_mon 4 is May 2024.
    Time->Year = static_cast<UINT16>(Local.tm_year + 1900);
    Time->Month = static_cast<UINT8>(Local.tm_mon + 1);
    Time->Day = static_cast<UINT8>(Local.tm_mday);
    Time->Hour = static_cast<UINT8>(Local.tm_hour);
    Time->Minute = static_cast<UINT8>(Local.tm_min);
    // The host may report 60 for a leap second, which EFI_TIME does not allow, so it is held at
    // 59.
    Time->Second = static_cast<UINT8>(Local.tm_sec > 59 ? 59 : Local.tm_sec);
    Time->TimeZone = 0x07FF; // EFI_UNSPECIFIED_TIMEZONE
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize,
                                       VOID *Data) {
    if (auto F = P().Enter(Service::GetVariable)) {
      return F->Status;
    }
    if (Name == nullptr || Guid == nullptr || DataSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto Var = P().FindVariable(Name, *Guid);
    if (!Var) {
      return EFI_NOT_FOUND;
    }
    // Tested before Data is checked for null, so the usual two-step read works: a first call with
    // size 0 and no buffer returns EFI_BUFFER_TOO_SMALL and the needed size, and a second call
    // with a buffer of that size gets the data.
    if (*DataSize < Var->Data.size()) {
      *DataSize = Var->Data.size();
      return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == nullptr && !Var->Data.empty()) {
      return EFI_INVALID_PARAMETER;
    }
    if (!Var->Data.empty()) {
      std::memcpy(Data, Var->Data.data(), Var->Data.size());
    }
    *DataSize = Var->Data.size();
    if (Attributes != nullptr) {
      *Attributes = Var->Attributes;
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetVariable(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize,
                                       VOID *Data) {
    if (auto F = P().Enter(Service::SetVariable)) {
      return F->Status;
    }
    if (Name == nullptr || Name[0] == 0 || Guid == nullptr || (DataSize != 0 && Data == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    // No data or no attributes means delete, as in UEFI, and deleting a variable that is not there
    // is an error. Otherwise PutVariable replaces both the attributes and the data of an existing
    // variable.
    if (DataSize == 0 || Attributes == 0) {
      if (!P().FindVariable(Name, *Guid)) {
        return EFI_NOT_FOUND;
      }
      P().DeleteVariable(Name, *Guid);
      return EFI_SUCCESS;
    }
    const uint8_t *Bytes = static_cast<const uint8_t *>(Data);
    P().PutVariable(Name, *Guid, Attributes, std::vector<uint8_t>(Bytes, Bytes + DataSize));
    return EFI_SUCCESS;
  }

  static VOID EFIAPI ResetSystem(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *) {
    if (P().Enter(Service::ResetSystem)) {
      // A failing reset returns to the caller, which must cope with it.
      return;
    }
    // Does not return: EndBoot either jumps back into Guard or ends the process.
    P().EndBoot(false);
  }

  // Does not call Enter, so it is neither counted nor open to faults. The service named "Reset" in
  // a fault stands for InputReset, the key input's reset.
  static EFI_STATUS EFIAPI TextReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *String) {
    if (auto F = P().Enter(Service::OutputString)) {
      return F->Status;
    }
    if (String == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    P().Console_ += String;
    if (P().ConsoleEcho) {
      P().ConsoleEcho(String);
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI InputReset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, BOOLEAN) {
    if (auto F = P().Enter(Service::Reset)) {
      return F->Status;
    }
    Platform &Plat = P();
    // A key that nobody read is dropped first. Each reset then takes one character of the key
    // script, and '.' stands for no key: with the script "..q" the first two resets leave nothing
    // waiting and the third makes q ready. Once the script is used up, a reset only clears the
    // pending key.
    Plat.PendingKey_ = 0;
    if (Plat.KeyScriptPos_ < Plat.KeyScript_.size()) {
      char Key = Plat.KeyScript_[Plat.KeyScriptPos_++];
      if (Key != '.') {
        // The step through uint8_t keeps a byte above 0x7F from being sign-extended into a
        // different 16-bit character.
        Plat.PendingKey_ = static_cast<CHAR16>(static_cast<uint8_t>(Key));
      }
    }
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL *, EFI_KEY_DATA *KeyData) {
    if (auto F = P().Enter(Service::ReadKeyStrokeEx)) {
      return F->Status;
    }
    if (KeyData == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Platform &Plat = P();
    // A key is handed out once. The scripted key goes first, and live input is asked only when
    // none is pending. A zero from both means no key, so the caller sees EFI_NOT_READY and may
    // poll again.
    CHAR16 Key = Plat.PendingKey_;
    Plat.PendingKey_ = 0;
    if (Key == 0 && Plat.LiveKeys) {
      Key = Plat.LiveKeys();
    }
    if (Key == 0) {
      return EFI_NOT_READY;
    }
    std::memset(KeyData, 0, sizeof(*KeyData));
    KeyData->UnicodeChar = Key;
    return EFI_SUCCESS;
  }

  // --- Shell file members ----------------------------------------------------

  static Platform::OpenFile *FileOf(SHELL_FILE_HANDLE Handle) {
    // Null for a handle that CreateFile did not give out, or that has since been closed, deleted
    // or dropped by PowerCycle. The pointer is good only until the entry is erased.
    auto It = P().Files_.find(Handle);
    return It == P().Files_.end() ? nullptr : &It->second;
  }

  static EFI_STATUS EFIAPI CreateFile(CONST CHAR16 *FileName, UINT64, SHELL_FILE_HANDLE *FileHandle) {
    if (auto F = P().Enter(Service::CreateFile)) {
      return F->Status;
    }
    if (FileName == nullptr || FileHandle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::string Path = P().HostPath(FileName);
    if (Path.empty()) {
      return EFI_NOT_FOUND;
    }
    std::error_code Ec;
    fs::path HostPath(Path);
    // Missing directories are not created: the parent must already exist on the host. The open
    // mode argument is ignored.
    if (!fs::is_directory(HostPath.parent_path(), Ec)) {
      return EFI_NOT_FOUND;
    }
    if (fs::is_directory(HostPath, Ec)) {
      return EFI_ACCESS_DENIED;
    }
    // Like the UEFI Shell, an existing file is opened as it is: not truncated.
    if (!fs::exists(HostPath, Ec)) {
      std::ofstream Create(Path, std::ios::binary);
      if (!Create) {
        return EFI_ACCESS_DENIED;
      }
    }
    // The handle is a made-up number used as a key into Files_ and must never be dereferenced. No
    // host file stays open behind it: the entry holds a path and a position, and ReadFile and
    // WriteFile open the host file anew for each call.
    void *Handle = reinterpret_cast<void *>(P().NextFileHandle_);
    P().NextFileHandle_ += 0x10;
    P().Files_[Handle] = Platform::OpenFile{Path, 0};
    *FileHandle = Handle;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI SetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 Position) {
    if (auto F = P().Enter(Service::SetFilePosition)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // Only stored, not checked against the file's length; the next read or write seeks to it.
    File->Position = Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI GetFilePosition(SHELL_FILE_HANDLE FileHandle, UINT64 *Position) {
    if (auto F = P().Enter(Service::GetFilePosition)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr || Position == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Position = File->Position;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI ReadFile(SHELL_FILE_HANDLE FileHandle, UINTN *ReadSize, VOID *Buffer) {
    if (auto F = P().Enter(Service::ReadFile)) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr || ReadSize == nullptr || (Buffer == nullptr && *ReadSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    std::ifstream In(File->HostPath, std::ios::binary);
    In.seekg(static_cast<std::streamoff>(File->Position));
    // Asking for more than is left is not an error: with 10 bytes remaining and 64 asked for,
    // gcount is 10, and at the end of the file it is 0, both with EFI_SUCCESS. Callers must go by
    // *ReadSize.
    In.read(static_cast<char *>(Buffer), static_cast<std::streamsize>(*ReadSize));
    *ReadSize = static_cast<UINTN>(In.gcount());
    File->Position += *ReadSize;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI WriteFile(SHELL_FILE_HANDLE FileHandle, UINTN *BufferSize, VOID *Buffer) {
    auto F = P().Enter(Service::WriteFile);
    // A ShortWrite fault is let through to the real write below; other faults return here with
    // nothing written.
    if (F && F->Kind != FaultKind::ShortWrite) {
      return F->Status;
    }
    Platform::OpenFile *File = FileOf(FileHandle);
    if (File == nullptr || BufferSize == nullptr || (Buffer == nullptr && *BufferSize != 0)) {
      return EFI_INVALID_PARAMETER;
    }
    UINTN Count = *BufferSize;
    // Half, rounded down: 9 bytes asked for become 4. The call still returns EFI_SUCCESS, so only
    // a caller that compares *BufferSize with what it asked for notices the loss.
    if (F) {
      Count = Count / 2;
    }
    // Opening with both in and out keeps the existing contents and fails when the file is gone.
    // With out alone the stream would truncate the file on each write and lose what earlier calls
    // wrote.
    std::fstream Out(File->HostPath, std::ios::binary | std::ios::in | std::ios::out);
    if (!Out) {
      return EFI_DEVICE_ERROR;
    }
    Out.seekp(static_cast<std::streamoff>(File->Position));
    Out.write(static_cast<const char *>(Buffer), static_cast<std::streamsize>(Count));
    if (!Out) {
      return EFI_VOLUME_FULL;
    }
    File->Position += Count;
    *BufferSize = Count;
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI FlushFile(SHELL_FILE_HANDLE FileHandle) {
    if (auto F = P().Enter(Service::FlushFile)) {
      return F->Status;
    }
    // WriteFile closes its stream before it returns, so nothing is left here to flush and only the
    // handle is checked.
    return FileOf(FileHandle) != nullptr ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  }

  static EFI_STATUS EFIAPI CloseFile(SHELL_FILE_HANDLE FileHandle) {
    auto F = P().Enter(Service::CloseFile);
    auto It = P().Files_.find(FileHandle);
    if (It == P().Files_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    // The handle is gone even when the close reports an error.
    P().Files_.erase(It);
    return F ? F->Status : EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DeleteFile(SHELL_FILE_HANDLE FileHandle) {
    if (auto F = P().Enter(Service::DeleteFile)) {
      // Returns before anything is touched: the handle stays open and the file stays in place,
      // unlike a failing CloseFile, which still drops the handle.
      return F->Status;
    }
    auto It = P().Files_.find(FileHandle);
    if (It == P().Files_.end()) {
      return EFI_INVALID_PARAMETER;
    }
    std::error_code Ec;
    fs::remove(It->second.HostPath, Ec);
    P().Files_.erase(It);
    return EFI_SUCCESS;
  }

  static EFI_STATUS EFIAPI DeleteFileByName(CONST CHAR16 *FileName) {
    if (auto F = P().Enter(Service::DeleteFileByName)) {
      return F->Status;
    }
    if (FileName == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::string Path = P().HostPath(FileName);
    std::error_code Ec;
    if (Path.empty() || !fs::is_regular_file(Path, Ec)) {
      return EFI_NOT_FOUND;
    }
    // A file that is open through any handle cannot be deleted by name. Comparing strings is
    // enough for different spellings of one place, because both paths went through HostPath, which
    // resolves "." and ".." and both kinds of slash.
    for (const auto &Open : P().Files_) {
      if (Open.second.HostPath == Path) {
        return EFI_ACCESS_DENIED;
      }
    }
    fs::remove(Path, Ec);
    return Ec ? EFI_ACCESS_DENIED : EFI_SUCCESS;
  }
};

// ---------------------------------------------------------------------------
// Platform
// ---------------------------------------------------------------------------

Platform::Platform() {
  // Two platforms would share Current_ and the driver's global pointers, so calls made for one
  // would change the state of the other.
  if (Current_ != nullptr) {
    std::fprintf(stderr, "emu: only one Platform may exist at a time\n");
    std::abort();
  }
  Current_ = this;

  ConOut_.Reset = Services::TextReset;
  ConOut_.OutputString = Services::OutputString;

  TextInEx_.Reset = Services::InputReset;
  TextInEx_.ReadKeyStrokeEx = Services::ReadKeyStrokeEx;

  BootServices_.Hdr.Signature = 0x56524553544f4f42ULL; // "BOOTSERV"
  BootServices_.Hdr.HeaderSize = sizeof(BootServices_);
  BootServices_.AllocatePool = Services::AllocatePool;
  BootServices_.FreePool = Services::FreePool;
  BootServices_.InstallProtocolInterface = Services::InstallProtocolInterface;
  BootServices_.UninstallProtocolInterface = Services::UninstallProtocolInterface;
  BootServices_.HandleProtocol = Services::HandleProtocol;
  BootServices_.Stall = Services::Stall;
  BootServices_.LocateHandleBuffer = Services::LocateHandleBuffer;
  BootServices_.LocateProtocol = Services::LocateProtocol;

  RuntimeServices_.Hdr.Signature = 0x56524553544e5552ULL; // "RUNTSERV"
  RuntimeServices_.Hdr.HeaderSize = sizeof(RuntimeServices_);
  RuntimeServices_.GetTime = Services::GetTime;
  RuntimeServices_.GetVariable = Services::GetVariable;
  RuntimeServices_.SetVariable = Services::SetVariable;
  RuntimeServices_.ResetSystem = Services::ResetSystem;

  Shell_.CloseFile = Services::CloseFile;
  Shell_.CreateFile = Services::CreateFile;
  Shell_.ReadFile = Services::ReadFile;
  Shell_.WriteFile = Services::WriteFile;
  Shell_.DeleteFile = Services::DeleteFile;
  Shell_.DeleteFileByName = Services::DeleteFileByName;
  Shell_.GetFilePosition = Services::GetFilePosition;
  Shell_.SetFilePosition = Services::SetFilePosition;
  Shell_.FlushFile = Services::FlushFile;
  Shell_.MajorVersion = 2;
  Shell_.MinorVersion = 2;

  // Static, because the system table keeps a pointer to it, and not const, because the vendor
  // field takes a plain CHAR16 pointer.
  static CHAR16 Vendor[] = u"ZelShell emulated platform";
  SystemTable_.Hdr.Signature = 0x5453595320494249ULL; // "IBI SYST"
  SystemTable_.Hdr.HeaderSize = sizeof(SystemTable_);
  SystemTable_.FirmwareVendor = Vendor;
  SystemTable_.FirmwareRevision = 0x00010000;
  SystemTable_.ConOut = &ConOut_;
  // Error output shares the normal console, so both end up in Console_ in the order they were
  // written.
  SystemTable_.StdErr = &ConOut_;
  SystemTable_.RuntimeServices = &RuntimeServices_;
  SystemTable_.BootServices = &BootServices_;

  // The console and the shell carry their protocols on handles of their own.
  EFI_HANDLE Console = nullptr;
  // A null handle makes Install create a new one. The key input protocol lives on this handle, and
  // PowerCycle later keeps it by its value in ConsoleInHandle, while it finds the shell's handle
  // by the shell protocol's GUID.
  Install(&Console, gEfiSimpleTextInputExProtocolGuid, &TextInEx_);
  SystemTable_.ConsoleInHandle = Console;
  SystemTable_.ConsoleOutHandle = Console;
  EFI_GUID ShellGuid = EFI_SHELL_PROTOCOL_GUID;
  EFI_HANDLE ShellHandle = nullptr;
  Install(&ShellHandle, ShellGuid, &Shell_);
}

// These globals point into the tables of one platform. Clearing them keeps a later load from
// picking up addresses of an earlier boot; the next entry point has to set them again.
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
  // Blocks the driver never freed are released here without being recorded in Freed_, so
  // LiveBlockStates has to be asked before the platform goes away.
  for (auto &Block : LiveBlocks_) {
    std::free(Block.first);
  }
  // The driver's module-wide pointers must not outlive the platform.
  ForgetDriverPointers();
  Current_ = nullptr;
}

Platform &Platform::Current() {
  if (Current_ == nullptr) {
    std::fprintf(stderr, "emu: no platform\n");
    std::abort();
  }
  return *Current_;
}

std::string Platform::ConsoleUtf8() const {
  return Utf16ToUtf8(Console_);
}

void Platform::SetKeyInputPresent(bool Present) {
  // Without this early return, asking for the same state twice would try to install a protocol
  // that is already there, or remove one that is gone.
  if (Present == KeyInputPresent_) {
    return;
  }
  KeyInputPresent_ = Present;
  if (Present) {
    // Uninstalling the protocol removed the console's handle with it: a new
    // one carries the protocol again.
    EFI_HANDLE Console =
        Handles_.count(SystemTable_.ConsoleInHandle) != 0 ? SystemTable_.ConsoleInHandle : nullptr;
    Install(&Console, gEfiSimpleTextInputExProtocolGuid, &TextInEx_);
    SystemTable_.ConsoleInHandle = Console;
    SystemTable_.ConsoleOutHandle = Console;
  } else {
    // When this was the handle's last protocol the handle goes too, while ConsoleInHandle keeps
    // its old value. That is why the other branch looks the value up in Handles_ before using it
    // again.
    Uninstall(SystemTable_.ConsoleInHandle, gEfiSimpleTextInputExProtocolGuid, &TextInEx_);
  }
}

bool Platform::SetFixedTime(const std::string &Text) {
  unsigned Y, Mo, D, H, Mi, S;
  char Tail;
  // The final %c is there to catch extra text: "2024-05-01T10:20:30" converts six items, but a
  // trailing "Z" makes it seven and is refused. The limits are those of the EFI_TIME field widths,
  // not of the calendar, so month 13 is accepted while 256 is not.
  if (std::sscanf(Text.c_str(), "%u-%u-%uT%u:%u:%u%c", &Y, &Mo, &D, &H, &Mi, &S, &Tail) != 6 || Y > 0xFFFF ||
      Mo > 0xFF || D > 0xFF || H > 0xFF || Mi > 0xFF || S > 0xFF) {
    return false;
  }
  EFI_TIME Time{};
  Time.Year = static_cast<UINT16>(Y);
  Time.Month = static_cast<UINT8>(Mo);
  Time.Day = static_cast<UINT8>(D);
  Time.Hour = static_cast<UINT8>(H);
  Time.Minute = static_cast<UINT8>(Mi);
  Time.Second = static_cast<UINT8>(S);
  SetFixedTime(Time);
  return true;
}

void Platform::PutVariable(const std::u16string &Name, const EFI_GUID &Guid, uint32_t Attributes,
                           const std::vector<uint8_t> &Data) {
  // Name and GUID together form the key, so the same name under two GUIDs is two variables. An
  // existing entry is replaced whole.
  Variables_[{Name, GuidBytes(Guid)}] = Variable{Attributes, Data};
}

std::optional<Variable> Platform::FindVariable(const std::u16string &Name, const EFI_GUID &Guid) const {
  auto It = Variables_.find({Name, GuidBytes(Guid)});
  if (It == Variables_.end()) {
    return std::nullopt;
  }
  // A copy: changing it does not change the store, which needs PutVariable.
  return It->second;
}

void Platform::DeleteVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  Variables_.erase({Name, GuidBytes(Guid)});
}

// Reads the lines that SaveVariables writes, adding to or replacing what is already in the store.
// A missing file is not an error. When a line is malformed, the lines before it stay loaded
// although the result is false.
bool Platform::LoadVariables(const std::string &Path, std::string *Error) {
  std::ifstream In(Path);
  if (!In) {
    return true; // a new store
  }
  std::string Line;
  unsigned LineNo = 0;
  while (std::getline(In, Line)) {
    LineNo++;
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::istringstream Fields(Line);
    std::string Name, GuidText, Hex;
    uint32_t Attributes = 0;
    if (!(Fields >> Name >> GuidText >> std::hex >> Attributes)) {
      *Error = Path + ":" + std::to_string(LineNo) + ": malformed variable line";
      return false;
    }
    // Read apart from the required fields because it may be absent: a variable with empty data has
    // nothing after its attributes, and Hex then stays empty.
    Fields >> Hex;
    std::array<uint8_t, 16> GuidRaw{};
    if (GuidText.size() != 32) {
      *Error = Path + ":" + std::to_string(LineNo) + ": malformed GUID";
      return false;
    }
    for (size_t I = 0; I < 16; I++) {
      GuidRaw[I] = static_cast<uint8_t>(std::stoul(GuidText.substr(I * 2, 2), nullptr, 16));
    }
    std::vector<uint8_t> Data;
    if (Hex.size() % 2 != 0) {
      *Error = Path + ":" + std::to_string(LineNo) + ": odd number of hex digits";
      return false;
    }
    // Two digits make one byte, so "0aff" becomes 0A FF; the check for an odd length above makes
    // sure that no digit is left over.
    for (size_t I = 0; I < Hex.size(); I += 2) {
      Data.push_back(static_cast<uint8_t>(std::stoul(Hex.substr(I, 2), nullptr, 16)));
    }
    Variables_[{Utf8ToUtf16(Name), GuidRaw}] = Variable{Attributes, Data};
  }
  return true;
}

bool Platform::SaveVariables(const std::string &Path, std::string *Error) const {
  std::ofstream Out(Path, std::ios::trunc);
  if (!Out) {
    *Error = "cannot write " + Path + ": " + std::strerror(errno);
    return false;
  }
  Out << "# zel-shell variable store: NAME GUID-BYTES ATTRIBUTES DATA (hex)\n";
  for (const auto &Entry : Variables_) {
    // Volatile variables are left out, just as PowerCycle drops them, so a store loaded in a later
    // process looks like the one after a restart.
    if ((Entry.second.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    Out << Utf16ToUtf8(Entry.first.first) << ' ';
    char Byte[3];
    for (uint8_t B : Entry.first.second) {
      std::snprintf(Byte, sizeof(Byte), "%02x", B);
      Out << Byte;
    }
    char Attr[16];
    // Attributes fill at most eight hex digits, which with two spaces and the final NUL makes 11
    // of the 16 characters. The trailing space separates the data: attributes 7 with data 0A FF
    // end the line as "7 0aff".
    std::snprintf(Attr, sizeof(Attr), " %x ", Entry.second.Attributes);
    Out << Attr;
    for (uint8_t B : Entry.second.Data) {
      std::snprintf(Byte, sizeof(Byte), "%02x", B);
      Out << Byte;
    }
    Out << '\n';
  }
  return static_cast<bool>(Out);
}

// The same zero test as in FreePool, for blocks still allocated. Call it before PowerCycle, which
// frees them and empties the list.
std::vector<FreedBlock> Platform::LiveBlockStates() const {
  std::vector<FreedBlock> States;
  for (const auto &Block : LiveBlocks_) {
    const uint8_t *Bytes = static_cast<const uint8_t *>(Block.first);
    bool Zero = true;
    for (size_t I = 0; I < Block.second; I++) {
      if (Bytes[I] != 0) {
        Zero = false;
        break;
      }
    }
    States.push_back({Block.second, Zero});
  }
  return States;
}

// "FS0:" and "fs0" name the same drive, since the name is stored in lower case without its colon.
// The first drive mapped becomes the current one unless one was already set, and mapping a name
// again replaces its directory.
void Platform::MapDrive(const std::string &Drive, const std::string &HostDir) {
  std::string Name = Lower(Drive);
  if (!Name.empty() && Name.back() == ':') {
    Name.pop_back();
  }
  Drives_[Name] = HostDir;
  if (CurrentDrive_.empty()) {
    CurrentDrive_ = Name;
  }
}

void Platform::SetCurrentDirectory(const std::string &ShellPath) {
  size_t Colon = ShellPath.find(':');
  if (Colon == std::string::npos) {
    CurrentPath_ = ShellPath;
  } else {
    CurrentDrive_ = Lower(ShellPath.substr(0, Colon));
    CurrentPath_ = ShellPath.substr(Colon + 1);
  }
  // The path is kept without leading slashes: "FS0:\EFI\Tools" is stored as drive fs0 and path
  // "EFI\Tools". Without a colon the current drive stays as it is.
  while (!CurrentPath_.empty() && (CurrentPath_[0] == '\\' || CurrentPath_[0] == '/')) {
    CurrentPath_.erase(0, 1);
  }
}

// Turns a shell path into a host path, or an empty string when its drive is not mapped. Nothing is
// checked on the host, so the result may name a file that does not exist.
std::string Platform::HostPath(const std::u16string &ShellName) const {
  std::string Name = Utf16ToUtf8(ShellName);
  std::string Drive = CurrentDrive_;
  std::string Rest = Name;
  bool Absolute = false;
  size_t Colon = Name.find(':');
  if (Colon != std::string::npos) {
    Drive = Lower(Name.substr(0, Colon));
    Rest = Name.substr(Colon + 1);
    // A drive prefix makes the path start at that drive's root, even without a slash: "fs0:a.txt"
    // ignores the current directory.
    Absolute = true;
  }
  if (!Rest.empty() && (Rest[0] == '\\' || Rest[0] == '/')) {
    Absolute = true;
  }
  auto It = Drives_.find(Drive);
  if (It == Drives_.end()) {
    return std::string();
  }
  std::string Joined = Absolute ? Rest : CurrentPath_ + "\\" + Rest;
  // Walk the components the way the shell does; ".." never climbs above the drive's root.
  std::vector<std::string> Parts;
  std::string Part;
  // Takes one finished component. Empty ones, from a doubled or leading slash, and "." are
  // dropped. With the current path "EFI\Tools", the name "..\logs\a.txt" leaves EFI, logs and
  // a.txt.
  auto Flush = [&]() {
    if (Part == "..") {
      if (!Parts.empty()) {
        Parts.pop_back();
      }
    } else if (!Part.empty() && Part != ".") {
      Parts.push_back(Part);
    }
    Part.clear();
  };
  for (char C : Joined) {
    if (C == '\\' || C == '/') {
      Flush();
    } else {
      Part += C;
    }
  }
  // The last component has no slash behind it, so it must be taken here or the file name itself
  // would be lost.
  Flush();
  fs::path Path(It->second);
  for (const auto &P : Parts) {
    Path /= P;
  }
  return Path.string();
}

std::optional<Fault> Platform::Enter(Service S) {
  // The count goes up on entry, before arguments are checked, so failing and invalid calls count
  // as well. A fault matches exactly one call number: with Nth 2, calls 1 and 3 run normally.
  unsigned Index = ++Calls_[static_cast<size_t>(S)];
  for (const auto &F : Faults_) {
    if (F.Svc == S && F.Nth == Index) {
      return F;
    }
  }
  return std::nullopt;
}

// A null *Handle asks for a new handle, while any other value must already exist. *Handle is
// written only on success. Numbers go up by 0x10 and are not given out again, so a handle that was
// removed is not mistaken for a newer one.
EFI_STATUS Platform::Install(EFI_HANDLE *Handle, const EFI_GUID &Guid, void *Interface) {
  EFI_HANDLE Target = *Handle;
  if (Target == nullptr) {
    Target = reinterpret_cast<EFI_HANDLE>(NextHandle_);
    NextHandle_ += 0x10;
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
    // The interface pointer must match as well as the GUID, so a caller cannot remove a protocol
    // by naming a different instance.
    if (SameGuid(P->first, Guid) && P->second == Interface) {
      Protocols.erase(P);
      // A handle without protocols is gone, except the image's own.
      if (Protocols.empty() && Handle != ImageHandle_) {
        // Erasing the handle destroys the Protocols list that the loop walks, which is why the
        // function returns right after it.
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

// The list is a copy, so the caller may install or remove protocols while going through it.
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
  // Starts from a blank record, so Unload is null until the driver's entry point sets it, and an
  // earlier load leaves nothing behind.
  LoadedImage_ = EFI_LOADED_IMAGE_PROTOCOL{};
  LoadedImage_.Revision = 0x1000;
  LoadedImage_.SystemTable = &SystemTable_;
  LoadedImage_.ImageCodeType = 3; // EfiBootServicesCode
  LoadedImage_.ImageDataType = EfiBootServicesData;
  Install(&Image, gEfiLoadedImageProtocolGuid, &LoadedImage_);
  // Must be set before the entry point runs: Uninstall spares this handle when it has no protocols
  // left, so the driver can add and remove protocols on it without losing it.
  ImageHandle_ = Image;
  // Not wrapped in Guard here. Unless the caller guards it, a reset or dead loop during the entry
  // point ends the whole process.
  EFI_STATUS Status = ZelModuleEntryPoint(Image, &SystemTable_);
  if (EFI_ERROR(Status)) {
    // The firmware unloads an image whose entry failed.
    Uninstall(Image, gEfiLoadedImageProtocolGuid, &LoadedImage_);
    // Needed after Uninstall, which leaves the image's own handle in place even when it is empty.
    Handles_.erase(Image);
    ImageHandle_ = nullptr;
    return Status;
  }
  DriverLoaded_ = true;
  return Status;
}

EFI_STATUS Platform::UnloadDriver() {
  // A driver that did not set Unload cannot be unloaded. When its Unload returns an error, the
  // driver counts as still loaded and its handle remains.
  if (!DriverLoaded_ || LoadedImage_.Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = LoadedImage_.Unload(ImageHandle_);
  if (!EFI_ERROR(Status)) {
    Uninstall(ImageHandle_, gEfiLoadedImageProtocolGuid, &LoadedImage_);
    Handles_.erase(ImageHandle_);
    ImageHandle_ = nullptr;
    DriverLoaded_ = false;
  }
  return Status;
}

// Runs Body and reports how it ended: with a status, by a system reset or in a dead loop. In the
// last two cases Body never returns and the status is 0, so callers must look at Reset and Halted
// first.
RunOutcome Platform::Guard(const std::function<SHELL_STATUS()> &Body) {
  RunOutcome Outcome;
  std::jmp_buf Target;
  // Saved and put back so that guarded runs can nest: EndBoot leaves the innermost one.
  std::jmp_buf *Previous = ResetTarget_;
  ResetTarget_ = &Target;
  ResetRequested_ = false;
  Halted_ = false;
  // setjmp returns 0 the first time, and Body runs. After the longjmp in EndBoot it returns 1, and
  // the else branch reads the flags EndBoot left. The jump runs no destructors in the frames it
  // drops, so objects that own memory should not be live between Body and EndBoot.
  if (setjmp(Target) == 0) {
    Outcome.Status = Body();
  } else {
    Outcome.Reset = ResetRequested_;
    Outcome.Halted = Halted_;
    Outcome.Status = 0;
  }
  ResetTarget_ = Previous;
  return Outcome;
}

void Platform::EndBoot(bool Halted) {
  if (Halted) {
    Halted_ = true;
  } else {
    ResetRequested_ = true;
    // Called while the driver's memory and handles are still as they were at the reset. The hook
    // must not call PowerCycle, which would clear ResetRequested_ before Guard reads it.
    if (OnResetSystem) {
      OnResetSystem(*this);
    }
  }
  // Without a Guard there is nowhere to jump to, so the process ends with 98 for a dead loop or 99
  // for a reset.
  if (ResetTarget_ == nullptr) {
    std::fprintf(stderr, "emu: %s outside a guarded run\n", Halted ? "dead loop" : "system reset");
    std::exit(Halted ? 98 : 99);
  }
  std::longjmp(*ResetTarget_, 1);
}

// Plays the shell: finds the dynamic command whose name is Argv[0] and calls its handler. An empty
// Argv does nothing and returns a default outcome.
RunOutcome Platform::Execute(const std::vector<std::u16string> &Argv) {
  if (Argv.empty()) {
    return RunOutcome{};
  }
  EFI_GUID DynGuid = gEfiShellDynamicCommandProtocolGuid;
  EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *Command = nullptr;
  for (EFI_HANDLE H : HandlesWith(DynGuid)) {
    auto *Candidate = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Lookup(H, DynGuid));
    if (Candidate != nullptr && Candidate->CommandName != nullptr) {
      std::u16string Name(Candidate->CommandName);
      // The shell matches command names without regard to case.
      if (Lower(Utf16ToUtf8(Name)) == Lower(Utf16ToUtf8(Argv[0]))) {
        Command = Candidate;
        break;
      }
    }
  }
  if (Command == nullptr) {
    std::u16string Message = u"'" + Argv[0] +
                             u"' is not recognized as an internal or external command, "
                             u"operable program, or script file.\r\n";
    // Written straight to the console text and the echo, not through OutputString, so an unknown
    // command does not use up a call that a fault is waiting for.
    Console_ += Message;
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
  for (auto &W : Words) {
    // The pointers lead into Words, which must not change from here on. They are not const, so the
    // handler may alter the text without touching the caller's Argv.
    Pointers.push_back(W.data());
  }
  // Closes the array but is not counted in Argc: two words give three pointers and Argc 2.
  Pointers.push_back(nullptr);
  EFI_SHELL_PARAMETERS_PROTOCOL Parameters{};
  Parameters.Argv = Pointers.data();
  Parameters.Argc = Words.size();
  // Words, Pointers and Parameters belong to this frame, outside Guard, so they are still released
  // properly when a reset cuts the handler short.
  return Guard([&]() { return Command->Handler(Command, &SystemTable_, &Parameters, &Shell_); });
}

// Drops what a restart would lose and keeps non-volatile variables and the files on the host. Call
// counts and planned faults are not touched, so a fault on the fifth call of a service can still
// strike after the restart. The driver is not reloaded.
void Platform::PowerCycle() {
  for (auto &Block : LiveBlocks_) {
    std::free(Block.first);
  }
  LiveBlocks_.clear();
  Files_.clear();
  for (auto It = Variables_.begin(); It != Variables_.end();) {
    if ((It->second.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      It = Variables_.erase(It);
    } else {
      ++It;
    }
  }
  EFI_GUID ShellGuid = EFI_SHELL_PROTOCOL_GUID;
  // The shell's and the console's handles are made once, in the constructor, so they have to
  // outlive the restart. The other handles, the image's among them, go.
  std::vector<EFI_HANDLE> Keep = HandlesWith(ShellGuid);
  Keep.push_back(SystemTable_.ConsoleInHandle);
  for (auto It = Handles_.begin(); It != Handles_.end();) {
    bool Kept = false;
    for (EFI_HANDLE H : Keep) {
      Kept = Kept || H == It->first;
    }
    // Erasing invalidates the iterator, so the loop continues from the one that erase returns.
    It = Kept ? std::next(It) : Handles_.erase(It);
  }
  LoadedImage_ = EFI_LOADED_IMAGE_PROTOCOL{};
  ImageHandle_ = nullptr;
  DriverLoaded_ = false;
  PendingKey_ = 0;
  ResetRequested_ = false;
  Halted_ = false;
  // The driver's image-wide pointers went with the memory they lived in.
  ForgetDriverPointers();
}

} // namespace emu

// The platform layer's host hooks: the debug channel and the dead loop.
VOID ZelPlatformDebugWrite(CONST CHAR8 *Bytes, UINTN Length) {
  // Current aborts when there is no platform, so driver code may write debug text only while one
  // exists.
  emu::Platform::Current().AppendDebug(Bytes, static_cast<size_t>(Length));
}

[[noreturn]] VOID CpuDeadLoop(VOID) {
  // Instead of spinning forever, the dead loop ends the guarded run with Halted set. EndBoot
  // leaves by longjmp or exit, which keeps the noreturn promise.
  emu::Platform::Current().EndBoot(true);
}

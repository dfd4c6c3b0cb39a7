// Service and status names, and the faults that --fail describes.
#include <cstdio>
#include <cstdlib>

#include "platform/HostPlatform.h"

namespace host {

namespace {

// Entries stand in the order of the Service enum's values: ServiceName indexes this table with the
// value and ServiceFromName casts the index back, so a name out of place would make --fail hit the
// wrong service.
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

} // namespace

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

std::optional<EFI_STATUS> StatusFromName(const std::string &Name) {
  for (const auto &Row : kStatusNames) {
    // Dropping the first four characters lets the short form match too: both EFI_NOT_FOUND and
    // NOT_FOUND give EFI_NOT_FOUND. A table name shorter than four characters would make substr
    // throw.
    if (Name == Row.Name || Name == std::string(Row.Name).substr(4)) {
      return Row.Status;
    }
  }
  // Names are tried first, then numbers. The filter keeps out signs and spaces, which strtoull
  // would otherwise accept.
  if (!Name.empty() && Name.find_first_not_of("0123456789abcdefABCDEFx") == std::string::npos) {
    char *End = nullptr;
    // Base 0 lets the prefix choose: 0x10 gives 16, 10 gives ten, and 010 is octal and gives 8.
    unsigned long long Value = std::strtoull(Name.c_str(), &End, 0);
    // The whole text has to be consumed: in 12ab the parse stops at the a, so the text is refused.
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
  // A status outside the table is written as hex, 0x1234 for example, which StatusFromName reads
  // back to the same value. The longest text, 0x and 16 digits with the terminator, takes 19 of
  // the 32 bytes.
  std::snprintf(Text, sizeof(Text), "0x%llx", static_cast<unsigned long long>(Status));
  return Text;
}

// Reads Service#N=Value, where both #N and =Value may be left out. WriteFile#2=SHORT is cut at the
// equals sign into WriteFile#2 and SHORT, then at the hash into WriteFile and 2. Error is written
// only when the result is empty, and must not be null.
std::optional<Fault> ParseFault(const std::string &Text, std::string *Error) {
  Fault F;
  std::string Name = Text;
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
    if (Index.empty() || End == nullptr || *End != 0 || N == 0) {
      *Error = "bad call index in '" + Text + "'";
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
  // AllocatePool turns this kind into success with a null pointer; LocateProtocol does the same,
  // since it clears its output on any fault and returns the status set here.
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
  // With no value, F still has the Kind and Status that a new Fault starts with.
  return F;
}

} // namespace host

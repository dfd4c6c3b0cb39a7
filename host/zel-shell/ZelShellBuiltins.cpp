// zel-shell's built-in commands: help, setvar and dmpstore (echo, reset and
// exit are single lines of the session's).
#include <cstdio>
#include <optional>

#include "ZelShellCommands.h"
#include "backends/EfivarfsFormat.h"
#include "platform/Text.h"
#include "zel-shell/ZelShellHelp.h"
#include "zel-shell/ZelShellSession.h"
#include "zel-shell/ZelShellWords.h"

namespace zelshell {

namespace {

// Both values match the low byte of the UEFI status with the same meaning: EFI_INVALID_PARAMETER
// is the error bit plus 2, EFI_NOT_FOUND the error bit plus 14. The returns of Status & 0xFF below
// therefore use the same numbering.
constexpr SHELL_STATUS kShellInvalidParameter = 2;
constexpr SHELL_STATUS kShellNotFound = 14;

} // namespace

using host::Lower;

// The built-ins, then the commands the driver installed, by the names the
// shell finds them by.
int Session::Help() {
  // kBuiltinHelp ends with the heading for the driver's commands, so the names found below go
  // straight after it, with the same two-space indent.
  std::string Text = kBuiltinHelp;
  EFI_GUID DynGuid = gEfiShellDynamicCommandProtocolGuid;
  std::string Names;
  for (EFI_HANDLE H : Plat_.HandlesWith(DynGuid)) {
    auto *Command = static_cast<EFI_SHELL_DYNAMIC_COMMAND_PROTOCOL *>(Plat_.Lookup(H, DynGuid));
    if (Command != nullptr && Command->CommandName != nullptr) {
      Names += "  " + host::Utf16ToUtf8(Command->CommandName) + "\n";
    }
  }
  Console(Text + (Names.empty() ? "  (none: the driver is not loaded)\n" : Names));
  return 0;
}

// Prints one variable as a hex dump. Both dmpstore and a setvar without =HEXBYTES end here, so its
// error lines begin with "dmpstore:" in either case.
int Session::ShowVariable(const std::u16string &Name, const EFI_GUID &Guid) {
  EFI_RUNTIME_SERVICES *Rt = Plat_.SystemTable()->RuntimeServices;
  // GetVariable takes non-const pointers, so it gets copies and the caller's name and GUID stay
  // const.
  std::u16string N = Name;
  EFI_GUID G = Guid;
  UINT32 Attributes = 0;
  UINTN Size = 0;
  // With Size 0 and no buffer this call only asks for the length: a variable with data answers
  // EFI_BUFFER_TOO_SMALL and sets Size, and the second call fills a buffer of that length.
  EFI_STATUS Status = Rt->GetVariable(N.data(), &G, &Attributes, &Size, nullptr);
  std::vector<uint8_t> Data;
  if (Status == EFI_BUFFER_TOO_SMALL) {
    Data.resize(Size);
    Status = Rt->GetVariable(N.data(), &G, &Attributes, &Size, Data.data());
  }
  if (Status == EFI_NOT_FOUND) {
    Console("dmpstore: No matching variables found. Guid " + GuidText(Guid) + ", Name " +
            host::Utf16ToUtf8(Name) + "\n");
    return kShellNotFound;
  }
  if (EFI_ERROR(Status)) {
    Console("dmpstore: GetVariable failed - " + host::StatusName(Status) + "\n");
    return static_cast<int>(Status & 0xFF);
  }
  Data.resize(Size);
  std::string Flags;
  const std::pair<uint32_t, const char *> Names[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                                                     {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                                                     {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"}};
  for (const auto &F : Names) {
    // Attributes 7 gives "NV+RT+BS" and 3 gives "NV+BS"; bits outside the table are not printed.
    if ((Attributes & F.first) != 0) {
      Flags += Flags.empty() ? "" : "+";
      Flags += F.second;
    }
  }
  char Line[128];
  std::snprintf(Line, sizeof(Line), "Variable %s '%s:%s' DataSize = 0x%02zX\n", Flags.c_str(),
                GuidText(Guid).c_str(), host::Utf16ToUtf8(Name).c_str(), Data.size());
  std::string Text = Line;
  for (size_t Row = 0; Row < Data.size(); Row += 16) {
    std::snprintf(Line, sizeof(Line), "  %08zX:", Row);
    std::string Hex = Line;
    std::string Ascii;
    for (size_t I = Row; I < Row + 16; I++) {
      if (I < Data.size()) {
        // Each byte takes three characters, and the ninth of a row has '-' in place of the space
        // to split it in halves.
        std::snprintf(Line, sizeof(Line), "%c%02X", I == Row + 8 ? '-' : ' ', Data[I]);
        Hex += Line;
        Ascii += Data[I] >= 0x20 && Data[I] < 0x7F ? static_cast<char>(Data[I]) : '.';
      } else {
        // Three blanks stand for a missing byte so that the text column stays aligned: with 20
        // bytes, row 00000010 has 4 bytes and 12 blanks.
        Hex += "   ";
      }
    }
    Text += Hex + "  *" + Ascii + "*\n";
  }
  Console(Text);
  return 0;
}

namespace {

// Finds "NAME [-guid GUID] ..." in Words[1..]; the other words are left to the caller.
bool VariableOperands(const std::vector<std::string> &Words, std::u16string *Name, EFI_GUID *Guid,
                      std::vector<std::string> *Rest) {
  *Guid = host::kGlobalVariableGuid;
  Name->clear();
  for (size_t I = 1; I < Words.size(); I++) {
    if (Lower(Words[I]) == "-guid") {
      if (I + 1 >= Words.size() || !ParseGuid(Words[I + 1], Guid)) {
        return false;
      }
      // Steps over the GUID, which would otherwise be taken for the name or land in Rest.
      I++;
    } else if (Name->empty() && Words[I][0] != '-' && Words[I][0] != '=') {
      *Name = host::Utf8ToUtf16(Words[I]);
    } else {
      Rest->push_back(Words[I]);
    }
  }
  return !Name->empty();
}

} // namespace

int Session::DumpStore(const std::vector<std::string> &Words) {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<std::string> Rest;
  // dmpstore has no other operands, so a leftover word is a usage error.
  if (!VariableOperands(Words, &Name, &Guid, &Rest) || !Rest.empty()) {
    Console("dmpstore: usage: dmpstore NAME [-guid GUID]\n");
    return kShellInvalidParameter;
  }
  return ShowVariable(Name, Guid);
}

int Session::SetVar(const std::vector<std::string> &Words) {
  std::u16string Name;
  EFI_GUID Guid;
  std::vector<std::string> Rest;
  bool Ok = VariableOperands(Words, &Name, &Guid, &Rest);
  UINT32 Attributes = 0;
  // Empty means that no =HEXBYTES word was given, which selects showing over storing.
  std::optional<std::vector<uint8_t>> Data;
  for (const auto &W : Rest) {
    std::string L = Lower(W);
    if (L == "-nv") {
      Attributes |= EFI_VARIABLE_NON_VOLATILE;
    } else if (L == "-bs") {
      Attributes |= EFI_VARIABLE_BOOTSERVICE_ACCESS;
    } else if (L == "-rt") {
      Attributes |= EFI_VARIABLE_RUNTIME_ACCESS;
    } else if (W[0] == '=' && !Data) {
      std::vector<uint8_t> Bytes;
      Ok = Ok && ParseHexBytes(W.substr(1), &Bytes);
      Data = Bytes;
    } else {
      // A second =HEXBYTES word also ends here, since Data is already set.
      Ok = false;
    }
  }
  // Checked only after the whole line is read, so a bad word anywhere leaves the store untouched.
  if (!Ok) {
    Console("setvar: usage: setvar NAME [-guid GUID] [-nv] [-bs] [-rt] [=HEXBYTES]\n");
    return kShellInvalidParameter;
  }
  if (!Data) {
    return ShowVariable(Name, Guid);
  }
  EFI_RUNTIME_SERVICES *Rt = Plat_.SystemTable()->RuntimeServices;
  if (Attributes == 0) {
    // Without attribute flags an existing variable keeps its attributes.
    auto Existing = Plat_.FindVariable(Name, Guid);
    // A new variable gets boot-service access alone and so is volatile. Flags that are given are
    // used exactly as they stand, not merged with the existing ones.
    Attributes = Existing ? Existing->Attributes : EFI_VARIABLE_BOOTSERVICE_ACCESS;
  }
  EFI_STATUS Status = Rt->SetVariable(Name.data(), &Guid, Attributes, Data->size(), Data->data());
  if (EFI_ERROR(Status)) {
    Console("setvar: SetVariable failed - " + host::StatusName(Status) + "\n");
    return static_cast<int>(Status & 0xFF);
  }
  return 0;
}

} // namespace zelshell

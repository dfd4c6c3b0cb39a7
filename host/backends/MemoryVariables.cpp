/*
 * A variable store in a map keyed by name and GUID bytes together, so the same name under two
 * GUIDs is two variables. Set replaces or erases an entry, Get copies one out under the firmware's
 * buffer-size rules through AnswerGetVariable, and PowerCycle keeps just what would survive a
 * restart.
 */
#include "backends/MemoryVariables.h"

#include <cstring>

namespace host {

std::array<uint8_t, 16> GuidBytes(const EFI_GUID &Guid) {
  std::array<uint8_t, 16> Bytes{};
  std::memcpy(Bytes.data(), &Guid, 16);
  return Bytes;
}

EFI_STATUS AnswerGetVariable(uint32_t Stored, const uint8_t *Bytes, size_t Length, UINT32 *Attributes,
                             UINTN *DataSize, VOID *Data) {
  // A caller may ask for the size first: with *DataSize 0 and 4 bytes stored, it gets
  // EFI_BUFFER_TOO_SMALL and *DataSize 4, while Data and Attributes stay untouched.
  if (*DataSize < Length) {
    *DataSize = Length;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr && Length != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (Length != 0) {
    std::memcpy(Data, Bytes, Length);
  }
  *DataSize = Length;
  if (Attributes != nullptr) {
    *Attributes = Stored;
  }
  return EFI_SUCCESS;
}

EFI_STATUS MemoryVariables::Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes,
                                UINTN *DataSize, VOID *Data) {
  auto It = Variables_.find({Name, GuidBytes(Guid)});
  if (It == Variables_.end()) {
    return EFI_NOT_FOUND;
  }
  const Variable &Var = It->second;
  return AnswerGetVariable(Var.Attributes, Var.Data.data(), Var.Data.size(), Attributes, DataSize, Data);
}

EFI_STATUS MemoryVariables::Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                                const std::vector<uint8_t> &Data) {
  VariableKey Key{Name, GuidBytes(Guid)};
  // Empty data or zero attributes mean deletion, so no stored variable made here is empty.
  if (Data.empty() || Attributes == 0) {
    return Variables_.erase(Key) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  Variables_[Key] = Variable{Attributes, Data};
  return EFI_SUCCESS;
}

std::optional<Variable> MemoryVariables::Find(const std::u16string &Name, const EFI_GUID &Guid) {
  auto It = Variables_.find({Name, GuidBytes(Guid)});
  if (It == Variables_.end()) {
    return std::nullopt;
  }
  return It->second;
}

void MemoryVariables::PowerCycle() {
  for (auto It = Variables_.begin(); It != Variables_.end();) {
    if ((It->second.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      // erase returns the next entry, as the erased iterator is no longer valid.
      It = Variables_.erase(It);
    } else {
      ++It;
    }
  }
}

} // namespace host

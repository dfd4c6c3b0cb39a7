// Variables held in memory, as the firmware's variable store holds them
// during one boot.
#pragma once

#include "backends/Backends.h"

namespace host {

class MemoryVariables : public VariableStore {
public:
  EFI_STATUS Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes, UINTN *DataSize,
                 VOID *Data) override;
  EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                 const std::vector<uint8_t> &Data) override;
  std::optional<Variable> Find(const std::u16string &Name, const EFI_GUID &Guid) override;
  void PowerCycle() override;

  const std::map<VariableKey, Variable> &All() const { return Variables_; }

protected:
  std::map<VariableKey, Variable> Variables_;
};

} // namespace host

// Files held in memory (fuzzing: no host file I/O per run). A file's key is
// its shell name without the drive, with '/' for '\' and no leading
// separator, so "fs0:\Zel.Log", "\Zel.Log" and "Zel.Log" are one file.
#pragma once

#include "backends/Backends.h"

namespace host {

class MemoryFiles : public FileSystem {
public:
  std::string Resolve(const std::u16string &ShellName) const override;
  EFI_STATUS Open(const std::string &File) override;
  EFI_STATUS Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) override;
  EFI_STATUS Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) override;
  EFI_STATUS Remove(const std::string &File) override;

  // The files written so far, by key.
  const std::map<std::string, std::vector<uint8_t>> &Files() const { return Files_; }
  void Clear() { Files_.clear(); }

private:
  std::map<std::string, std::vector<uint8_t>> Files_;
};

} // namespace host

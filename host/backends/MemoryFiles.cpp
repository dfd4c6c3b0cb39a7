/*
 * A small file system kept in a map from normalized name to bytes. Resolve makes the key that the
 * other methods take, and Open must come before Read or Write, which report a device error for a
 * key the map lacks.
 */
#include "backends/MemoryFiles.h"

#include <algorithm>
#include <cstring>

#include "platform/Text.h"

namespace host {

std::string MemoryFiles::Resolve(const std::u16string &ShellName) const {
  std::string Name = Utf16ToUtf8(ShellName);
  size_t Colon = Name.find(':');
  if (Colon != std::string::npos) {
    Name.erase(0, Colon + 1);
  }
  for (char &C : Name) {
    if (C == '\\') {
      C = '/';
    }
  }
  size_t Start = Name.find_first_not_of('/');
  return Start == std::string::npos ? std::string() : Name.substr(Start);
}

EFI_STATUS MemoryFiles::Open(const std::string &File) {
  // emplace leaves an existing entry alone, so opening a file again keeps its contents.
  Files_.emplace(File, std::vector<uint8_t>());
  return EFI_SUCCESS;
}

EFI_STATUS MemoryFiles::Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) {
  auto It = Files_.find(File);
  if (It == Files_.end()) {
    return EFI_DEVICE_ERROR;
  }
  size_t Size = It->second.size();
  // At or past the end the read succeeds with a count of 0; the test also keeps the subtraction
  // from wrapping.
  size_t Got = Position >= Size ? 0 : std::min<uint64_t>(*Count, Size - Position);
  if (Got != 0) {
    std::memcpy(Buffer, It->second.data() + Position, Got);
  }
  *Count = Got;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryFiles::Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) {
  auto It = Files_.find(File);
  if (It == Files_.end()) {
    return EFI_DEVICE_ERROR;
  }
  // A memory volume of 64 MiB is full long before the host is.
  constexpr uint64_t kCapacity = 64u << 20;
  // Comparing with the space left avoids overflow in Position + Count.
  if (Position > kCapacity || Count > kCapacity - Position) {
    return EFI_VOLUME_FULL;
  }
  std::vector<uint8_t> &Bytes = It->second;
  if (Bytes.size() < Position + Count) {
    // A gap is filled with zeros: 5 bytes written at position 10 of an empty file make 15 bytes,
    // the first 10 zero.
    Bytes.resize(Position + Count, 0);
  }
  if (Count != 0) {
    std::memcpy(Bytes.data() + Position, Buffer, Count);
  }
  return EFI_SUCCESS;
}

EFI_STATUS MemoryFiles::Remove(const std::string &File) {
  return Files_.erase(File) != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

} // namespace host

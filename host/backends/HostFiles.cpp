#include "backends/HostFiles.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace host {

EFI_STATUS HostFiles::Open(const std::string &File) {
  std::error_code Ec;
  fs::path Path(File);
  fs::path Parent = Path.parent_path();
  if (!fs::is_directory(Parent.empty() ? fs::path(".") : Parent, Ec)) {
    return EFI_NOT_FOUND;
  }
  if (fs::is_directory(Path, Ec)) {
    return EFI_ACCESS_DENIED;
  }
  if (!fs::exists(Path, Ec)) {
    std::ofstream Create(File, std::ios::binary);
    if (!Create) {
      return EFI_ACCESS_DENIED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS HostFiles::Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) {
  std::ifstream In(File, std::ios::binary);
  In.seekg(static_cast<std::streamoff>(Position));
  In.read(static_cast<char *>(Buffer), static_cast<std::streamsize>(*Count));
  *Count = static_cast<size_t>(In.gcount());
  return EFI_SUCCESS;
}

EFI_STATUS HostFiles::Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) {
  std::fstream Out(File, std::ios::binary | std::ios::in | std::ios::out);
  if (!Out) {
    return EFI_DEVICE_ERROR;
  }
  Out.seekp(static_cast<std::streamoff>(Position));
  Out.write(static_cast<const char *>(Buffer), static_cast<std::streamsize>(Count));
  Out.flush();
  return Out ? EFI_SUCCESS : EFI_VOLUME_FULL;
}

EFI_STATUS HostFiles::Remove(const std::string &File) {
  std::error_code Ec;
  if (!fs::is_regular_file(File, Ec)) {
    return EFI_NOT_FOUND;
  }
  fs::remove(File, Ec);
  return Ec ? EFI_ACCESS_DENIED : EFI_SUCCESS;
}

} // namespace host

#include "backends/EfivarfsVariables.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backends/EfivarfsFormat.h"

namespace host {

namespace {

constexpr long kEfivarfsMagic = 0xde5e81e4;
// Room read beyond the data the caller can take: a variable of up to this
// many bytes more is still measured in the one read.
constexpr size_t kReadSlack = 64 * 1024;

struct ErrnoStatus {
  int Errno;
  EFI_STATUS Status;
};
const ErrnoStatus kErrnoStatus[] = {
    {ENOENT, EFI_NOT_FOUND},         {EACCES, EFI_ACCESS_DENIED},    {EPERM, EFI_WRITE_PROTECTED},
    {EROFS, EFI_WRITE_PROTECTED},    {ENOSPC, EFI_OUT_OF_RESOURCES}, {ENOMEM, EFI_OUT_OF_RESOURCES},
    {EINVAL, EFI_INVALID_PARAMETER}, {EIO, EFI_DEVICE_ERROR},
};

} // namespace

EFI_STATUS StatusForErrno(int Errno) {
  for (const auto &Row : kErrnoStatus) {
    if (Row.Errno == Errno) {
      return Row.Status;
    }
  }
  return EFI_DEVICE_ERROR;
}

EfivarfsCalls EfivarfsCalls::System() {
  EfivarfsCalls C;
  C.Open = [](const char *Path, int Flags, mode_t Mode) { return ::open(Path, Flags | O_CLOEXEC, Mode); };
  C.Read = [](int Fd, void *Buffer, size_t Count) { return ::read(Fd, Buffer, Count); };
  C.Write = [](int Fd, const void *Buffer, size_t Count) { return ::write(Fd, Buffer, Count); };
  C.Ioctl = [](int Fd, unsigned long Request, int *Flags) { return ::ioctl(Fd, Request, Flags); };
  C.Truncate = [](int Fd, off_t Length) { return ::ftruncate(Fd, Length); };
  C.IsEfivarfs = [](int Fd) {
    struct statfs Info {};
    return ::fstatfs(Fd, &Info) == 0 && static_cast<long>(Info.f_type) == kEfivarfsMagic ? 1 : 0;
  };
  C.Unlink = [](const char *Path) { return ::unlink(Path); };
  C.Close = [](int Fd) { return ::close(Fd); };
  return C;
}

std::string EfivarfsVariables::PathOf(const std::u16string &Name, const EFI_GUID &Guid) const {
  return Dir_ + (!Dir_.empty() && Dir_.back() == '/' ? "" : "/") + EfivarfsFileName(Name, Guid);
}

EFI_STATUS EfivarfsVariables::Fail(const std::string &Path, const char *What, int Errno) {
  if (Note) {
    Note(Path + ": " + What + ": " + std::strerror(Errno));
  }
  return StatusForErrno(Errno);
}

EFI_STATUS EfivarfsVariables::ReadFile(const std::string &Path, size_t Room, std::vector<uint8_t> *Bytes) {
  int Fd = Calls_.Open(Path.c_str(), O_RDONLY, 0);
  if (Fd < 0) {
    int Errno = errno;
    return Errno == ENOENT ? EFI_NOT_FOUND : Fail(Path, "cannot open", Errno);
  }
  // efivarfs hands over the whole variable in one read; one byte more than
  // needed shows that nothing was left behind. The read goes into an area
  // kept for the back end's life: zero-filling 68 KiB afresh for every read
  // cost more than the read.
  const size_t Want = kEfivarfsAttributeBytes + Room + kReadSlack + 1;
  if (ReadArea_.size() < Want) {
    ReadArea_.resize(Want);
  }
  ssize_t Got = Calls_.Read(Fd, ReadArea_.data(), Want);
  int Errno = errno;
  Calls_.Close(Fd);
  if (Got < 0) {
    Bytes->clear();
    return Fail(Path, "cannot read", Errno);
  }
  const size_t Size = std::min(static_cast<size_t>(Got), Want);
  Bytes->assign(ReadArea_.begin(), ReadArea_.begin() + static_cast<std::ptrdiff_t>(Size));
  return EFI_SUCCESS;
}

EFI_STATUS EfivarfsVariables::Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  std::string Path = PathOf(Name, Guid);
  std::vector<uint8_t> Bytes;
  EFI_STATUS Status = ReadFile(Path, *DataSize, &Bytes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Bytes.size() < kEfivarfsAttributeBytes && Note) {
    Note(Path + ": " + std::to_string(Bytes.size()) +
         " bytes, shorter than the 4 attribute bytes: not a variable, treated as unreadable");
  }
  return DecodeEfivarfsFile(Bytes.data(), Bytes.size(), Attributes, DataSize, Data);
}

std::optional<Variable> EfivarfsVariables::Find(const std::u16string &Name, const EFI_GUID &Guid) {
  std::vector<uint8_t> Bytes;
  if (ReadFile(PathOf(Name, Guid), 0, &Bytes) != EFI_SUCCESS || Bytes.size() < kEfivarfsAttributeBytes) {
    return std::nullopt;
  }
  Variable Var;
  UINTN Size = Bytes.size();
  Var.Data.resize(Size);
  DecodeEfivarfsFile(Bytes.data(), Bytes.size(), &Var.Attributes, &Size, Var.Data.data());
  Var.Data.resize(Size);
  return Var;
}

// A file system without the flags ioctl (or a flag that cannot be cleared)
// is no reason to stop: the write itself says whether it may go on.
int EfivarfsVariables::ClearImmutable(int Fd) {
  int Flags = 0;
  if (Calls_.Ioctl(Fd, FS_IOC_GETFLAGS, &Flags) != 0 || (Flags & FS_IMMUTABLE_FL) == 0) {
    return -1;
  }
  int Cleared = Flags & ~FS_IMMUTABLE_FL;
  return Calls_.Ioctl(Fd, FS_IOC_SETFLAGS, &Cleared) == 0 ? Flags : -1;
}

void EfivarfsVariables::RestoreFlags(int Fd, int Flags) {
  if (Flags >= 0) {
    Calls_.Ioctl(Fd, FS_IOC_SETFLAGS, &Flags);
  }
}

EFI_STATUS EfivarfsVariables::Remove(const std::string &Path) {
  int Fd = Calls_.Open(Path.c_str(), O_RDONLY, 0);
  if (Fd < 0) {
    int Errno = errno;
    return Errno == ENOENT ? EFI_NOT_FOUND : Fail(Path, "cannot open", Errno);
  }
  int Flags = ClearImmutable(Fd);
  if (Calls_.Unlink(Path.c_str()) != 0) {
    int Errno = errno;
    RestoreFlags(Fd, Flags);
    Calls_.Close(Fd);
    return Fail(Path, "cannot delete", Errno);
  }
  Calls_.Close(Fd);
  return EFI_SUCCESS;
}

EFI_STATUS EfivarfsVariables::Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                                  const std::vector<uint8_t> &Data) {
  std::string Path = PathOf(Name, Guid);
  if (Data.empty() || Attributes == 0) {
    return Remove(Path);
  }
  // What the variable holds now, to put back should the write come out short.
  std::vector<uint8_t> Before;
  bool Existed = ReadFile(Path, 0, &Before) == EFI_SUCCESS;
  std::vector<uint8_t> Bytes = EncodeEfivarfsFile(Attributes, Data);

  // An immutable file cannot even be opened for writing: the flag is cleared
  // through a read-only descriptor first, as chattr does, and set back
  // through it at the end.
  int Guard = Existed ? Calls_.Open(Path.c_str(), O_RDONLY, 0) : -1;
  int Flags = Guard >= 0 ? ClearImmutable(Guard) : -1;
  EFI_STATUS Status = EFI_SUCCESS;
  bool Efivarfs = false;
  ssize_t Wrote = -1;
  int Fd = Calls_.Open(Path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (Fd < 0) {
    Status = Fail(Path, "cannot open for writing", errno);
  } else {
    Efivarfs = Calls_.IsEfivarfs(Fd) == 1;
    Wrote = Calls_.Write(Fd, Bytes.data(), Bytes.size());
    int Errno = errno;
    if (Wrote == static_cast<ssize_t>(Bytes.size())) {
      // efivarfs replaces the variable with what one write hands over; a
      // plain file keeps an older, longer content's tail unless cut.
      if (!Efivarfs && Calls_.Truncate(Fd, static_cast<off_t>(Bytes.size())) != 0) {
        Status = Fail(Path, "cannot truncate", errno);
      }
    } else if (Wrote < 0) {
      Status = Fail(Path, "cannot write", Errno);
    } else {
      if (Note) {
        Note(Path + ": short write: " + std::to_string(Wrote) + " of " + std::to_string(Bytes.size()) +
             " bytes; the variable is put back as it was");
      }
      Status = EFI_DEVICE_ERROR;
    }
    Calls_.Close(Fd);
  }
  if (EFI_ERROR(Status) && Existed && Wrote >= 0) {
    // Part of the new content may have reached the file: put the old one back.
    int Back = Calls_.Open(Path.c_str(), O_WRONLY, 0);
    if (Back >= 0) {
      bool Whole = Calls_.Write(Back, Before.data(), Before.size()) == static_cast<ssize_t>(Before.size());
      if (Whole && !Efivarfs) {
        Calls_.Truncate(Back, static_cast<off_t>(Before.size()));
      }
      Calls_.Close(Back);
    }
  }
  if (Guard >= 0) {
    RestoreFlags(Guard, Flags);
    Calls_.Close(Guard);
  }
  if (EFI_ERROR(Status) && !Existed) {
    // No variable was there before: none is left behind.
    Calls_.Unlink(Path.c_str());
  }
  return Status;
}

} // namespace host

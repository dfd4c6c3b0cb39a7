#include "backends/HostFiles.h"

#include "backends/FileKind.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace host {

HostFiles::~HostFiles() {
  for (auto &F : Files_) {
    ::close(F.second.Fd);
  }
  for (auto &D : Directories_) {
    ::close(D.second);
  }
  for (int Fd : Held_) {
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
}

HostFiles::Directory::Directory(HostFiles &Files, const std::string &File) {
  size_t Slash = File.find_last_of('/');
  std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : File.substr(0, Slash);
  Path = Dir;
  Name = Slash == std::string::npos ? File : File.substr(Slash + 1);
  auto It = Files.Directories_.find(Dir);
  if (It != Files.Directories_.end()) {
    Fd = It->second;
    return;
  }
  Fd = Files.OpenDirectory(Dir);
  Errno = Fd < 0 ? errno : 0;
  if (Fd >= 0 && Files.KeepDirectories_) {
    Files.Directories_[Dir] = Fd;
  } else {
    Owned_ = Fd >= 0;
  }
}

HostFiles::Directory::~Directory() {
  if (Owned_) {
    ::close(Fd);
  }
}

int HostFiles::OpenDirectory(const std::string &Dir) {
  return ::open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

namespace {

// True when Name in Dir is a regular file that another open file holds
// locked: a log a live run is writing.
bool HeldByLiveRun(int Dir, const std::string &Name) {
  int Fd = ::openat(Dir, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) {
    return false;
  }
  struct stat Info {};
  bool Held = ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode) && ::flock(Fd, LOCK_EX | LOCK_NB) != 0 &&
              errno == EWOULDBLOCK;
  ::close(Fd);
  return Held;
}

// Name with "-Number" before its extension: "x-172805.Log" -> "x-172805-2.Log".
std::string Numbered(const std::string &Name, unsigned Number) {
  size_t Dot = Name.find_last_of('.');
  Dot = Dot == std::string::npos || Dot == 0 ? Name.size() : Dot;
  return Name.substr(0, Dot) + "-" + std::to_string(Number) + Name.substr(Dot);
}

// A new file under Name, locked (flock) before any other process can see
// it under that name: it is made under a name of this process's own,
// locked, and then linked to Name (which fails when Name exists). A run
// of the same second that finds Name therefore always finds it held, and
// never takes a log being made for a stale one. Where the file system
// has no hard links, the file is made under Name and locked at once.
int CreateLocked(int Dir, const std::string &Name, int Flags, mode_t Mode) {
  static unsigned Made = 0;
  const std::string Own = "." + Name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(Made++);
  int Fd = ::openat(Dir, Own.c_str(), Flags | O_CREAT | O_EXCL, Mode);
  if (Fd >= 0) {
    ::flock(Fd, LOCK_EX | LOCK_NB);
    int Linked = ::linkat(Dir, Own.c_str(), Dir, Name.c_str(), 0);
    int Errno = errno;
    ::unlinkat(Dir, Own.c_str(), 0);
    if (Linked == 0) {
      return Fd;
    }
    ::close(Fd);
    errno = Errno;
    if (Errno == EEXIST || (Errno != EPERM && Errno != EOPNOTSUPP && Errno != EMLINK)) {
      return -1;
    }
  }
  Fd = ::openat(Dir, Name.c_str(), Flags | O_CREAT | O_EXCL, Mode);
  if (Fd >= 0) {
    ::flock(Fd, LOCK_EX | LOCK_NB);
  }
  return Fd;
}

} // namespace

std::string HostFiles::WrittenPath(const std::string &File) const {
  auto It = Written_.find(File);
  return It != Written_.end() ? It->second : File;
}

void HostFiles::Refuse(const std::string &File, const char *Why) {
  if (Note) {
    Note(File + " is " + Why + ": not replaced");
  }
}

void HostFiles::Failed(const Directory &Where, int Errno) {
  if (!Note || Errno == 0) {
    return;
  }
  std::string Dir = Where.Path;
  if (Dir == ".") {
    std::error_code Ec;
    std::string Current = std::filesystem::current_path(Ec).string();
    Dir = Ec ? "the current directory" : Current;
  }
  Note("cannot create " + Where.Name + " in " + Dir + ": " + std::strerror(Errno));
}

EFI_STATUS HostFiles::Open(const std::string &File) {
  auto Kept = Files_.find(File);
  if (Kept != Files_.end()) {
    Kept->second.Users++;
    return EFI_SUCCESS;
  }
  Directory Where(*this, File);
  const int Dir = Where.Fd;
  const std::string &Name = Where.Name;
  if (Dir < 0) {
    Failed(Where, Where.Errno);
    return EFI_NOT_FOUND;
  }
  if (Name.empty() || Name == "." || Name == "..") {
    return EFI_ACCESS_DENIED;
  }
  struct stat Info {};
  if (::fstatat(Dir, Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(Info.st_mode)) {
    Refuse(File, KindOf(Info.st_mode));
    return EFI_ACCESS_DENIED;
  }
  const int Flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int Fd = LockFiles_ ? CreateLocked(Dir, Name, Flags, CreateMode_)
                      : ::openat(Dir, Name.c_str(), Flags | O_CREAT | O_EXCL, CreateMode_);
  if (Fd < 0 && errno == EEXIST && CreateOnly_ && LockFiles_ && HeldByLiveRun(Dir, Name)) {
    // Another run of the same second writes under this name: this run's
    // log goes beside it, under the next free name.
    for (unsigned Number = 2; Number < 100 && Fd < 0; Number++) {
      std::string Free = Numbered(Name, Number);
      Fd = CreateLocked(Dir, Free, Flags, CreateMode_);
      if (Fd >= 0) {
        size_t Slash = File.find_last_of('/');
        Written_[File] = (Slash == std::string::npos ? "" : File.substr(0, Slash + 1)) + Free;
        if (Note) {
          Note(File + " is being written by another run: this run's log is " + Written_[File]);
        }
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (Fd < 0) {
      return EFI_ACCESS_DENIED;
    }
  }
  if (Fd < 0 && errno == EEXIST) {
    if (CreateOnly_) {
      // Made by someone else since it was removed, or an older file that
      // could not be removed: not this run's file.
      bool Regular = ::fstatat(Dir, Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(Info.st_mode);
      if (Note && Regular) {
        Note(File + " already exists: not replaced");
      } else if (!Regular) {
        Refuse(File, KindOf(Info.st_mode));
      }
      return EFI_ACCESS_DENIED;
    }
    Fd = ::openat(Dir, Name.c_str(), Flags, 0);
  }
  if (Fd < 0) {
    Failed(Where, errno);
    return EFI_ACCESS_DENIED;
  }
  // The name may have changed hands between the look and the open.
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode)) {
    Refuse(File, KindOf(Info.st_mode));
    ::close(Fd);
    return EFI_ACCESS_DENIED;
  }
  if (LockFiles_) {
    // Held until the file is closed: a run of the same second sees it is in use.
    ::flock(Fd, LOCK_EX | LOCK_NB);
  }
  // The descriptor was opened non-blocking only so that the open itself
  // could not wait; a regular file's writes do not care.
  ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK);
  Files_[File] = OpenFile{Fd, 1};
  return EFI_SUCCESS;
}

EFI_STATUS HostFiles::Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) {
  auto It = Files_.find(File);
  if (It == Files_.end()) {
    *Count = 0;
    return EFI_SUCCESS;
  }
  size_t Done = 0;
  while (Done < *Count) {
    ssize_t Got = ::pread(It->second.Fd, static_cast<char *>(Buffer) + Done, *Count - Done,
                          static_cast<off_t>(Position + Done));
    if (Got < 0 && errno == EINTR) {
      continue;
    }
    if (Got < 0) {
      *Count = Done;
      return EFI_DEVICE_ERROR;
    }
    if (Got == 0) {
      break;
    }
    Done += static_cast<size_t>(Got);
  }
  *Count = Done;
  return EFI_SUCCESS;
}

EFI_STATUS HostFiles::Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) {
  auto It = Files_.find(File);
  if (It == Files_.end()) {
    return EFI_DEVICE_ERROR;
  }
  size_t Done = 0;
  while (Done < Count) {
    ssize_t Put = ::pwrite(It->second.Fd, static_cast<const char *>(Buffer) + Done, Count - Done,
                           static_cast<off_t>(Position + Done));
    if (Put < 0 && errno == EINTR) {
      continue;
    }
    if (Put <= 0) {
      return EFI_VOLUME_FULL;
    }
    Done += static_cast<size_t>(Put);
  }
  return EFI_SUCCESS;
}

EFI_STATUS HostFiles::Flush(const std::string &File) {
  // Writes go straight to the descriptor: nothing is held back to flush.
  return Files_.count(File) != 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS HostFiles::Close(const std::string &File) {
  auto It = Files_.find(File);
  if (It == Files_.end()) {
    return EFI_INVALID_PARAMETER;
  }
  if (--It->second.Users != 0) {
    return EFI_SUCCESS;
  }
  int Fd = It->second.Fd;
  Files_.erase(It);
  if (LockFiles_) {
    // The lock outlives the close: the file is this run's until the run ends.
    Held_.push_back(::dup(Fd));
  }
  return ::close(Fd) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS HostFiles::Remove(const std::string &File) {
  Directory Where(*this, File);
  const int Dir = Where.Fd;
  const std::string &Name = Where.Name;
  struct stat Info {};
  if (Dir < 0 || Name.empty() || ::fstatat(Dir, Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(Info.st_mode)) {
    return EFI_NOT_FOUND;
  }
  if (!LockFiles_) {
    return ::unlinkat(Dir, Name.c_str(), 0) == 0 ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  // A stale log is removed while this run holds its lock: another run
  // that finds it then finds it held and leaves it alone, and no new file
  // can take the name (a new one is linked only to a free name), so the
  // file unlinked is the one checked. A file another run holds stays.
  int Fd = ::openat(Dir, Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat Opened {};
  bool Stale = Fd >= 0 && ::fstat(Fd, &Opened) == 0 && S_ISREG(Opened.st_mode) &&
               ::flock(Fd, LOCK_EX | LOCK_NB) == 0 &&
               ::fstatat(Dir, Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) == 0 &&
               Info.st_dev == Opened.st_dev && Info.st_ino == Opened.st_ino;
  bool Removed = Stale && ::unlinkat(Dir, Name.c_str(), 0) == 0;
  if (Fd >= 0) {
    ::close(Fd);
  }
  return Removed ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}

} // namespace host

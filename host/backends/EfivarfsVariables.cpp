#include "backends/EfivarfsVariables.h"

#include "backends/FileKind.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <utility>
#include <cerrno>
#include <cstring>

#include "backends/EfivarfsFormat.h"

namespace host {

namespace {

// Room read beyond the data the caller can take: a variable of up to this
// many bytes more is still measured in the one read.
constexpr size_t kReadSlack = 64 * 1024;
// How every variable's file is opened: never through a symbolic link, never
// waiting (a FIFO's open would), never becoming the controlling terminal.
constexpr int kFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The window in which the variable changes: every signal that can be
// blocked waits while it lives (SIGQUIT, SIGUSR1, SIGXFSZ under a file size
// limit among them), and SIGPIPE is ignored, so that a closed stderr cannot
// end the run either; they take effect when it ends, once the flag is back.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t All;
    sigfillset(&All);
    sigprocmask(SIG_BLOCK, &All, &Before_);
    struct sigaction Ignore {};
    Ignore.sa_handler = SIG_IGN;
    sigemptyset(&Ignore.sa_mask);
    sigaction(SIGPIPE, &Ignore, &Pipe_);
  }
  ~SignalsHeld() {
    sigaction(SIGPIPE, &Pipe_, nullptr);
    sigprocmask(SIG_SETMASK, &Before_, nullptr);
  }
  SignalsHeld(const SignalsHeld &) = delete;
  SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
  sigset_t Before_;
  struct sigaction Pipe_ {};
};

// The temporary file of a plain directory's write: ".NAME.new-PID-N", and
// "-i" after it while the old file's immutable flag is cleared for the
// write, so that a writer ended by SIGKILL or a power loss leaves behind
// what the next one must mend.
constexpr const char *kTemporary = ".new-";
constexpr const char *kFlagCleared = "-i";

bool ProcessGone(pid_t Pid) {
  return Pid > 0 && ::kill(Pid, 0) != 0 && errno == ESRCH;
}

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
  C.OpenDirectory = [](const char *Path) { return ::open(Path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
  C.Open = [](int Dir, const char *Name, int Flags, mode_t Mode) {
    return ::openat(Dir, Name, Flags | O_CLOEXEC, Mode);
  };
  C.Stat = [](int Dir, const char *Name, struct stat *Info, int Flags) {
    return ::fstatat(Dir, Name, Info, Flags);
  };
  C.Read = [](int Fd, void *Buffer, size_t Count) { return ::read(Fd, Buffer, Count); };
  C.Write = [](int Fd, const void *Buffer, size_t Count) { return ::write(Fd, Buffer, Count); };
  C.Ioctl = [](int Fd, unsigned long Request, int *Flags) { return ::ioctl(Fd, Request, Flags); };
  C.IsEfivarfs = [](int Fd) {
    struct statfs Info {};
    return ::fstatfs(Fd, &Info) == 0 && static_cast<long>(Info.f_type) == kEfivarfsMagic ? 1 : 0;
  };
  C.Rename = [](int Dir, const char *From, const char *To) { return ::renameat(Dir, From, Dir, To); };
  C.Exchange = [](int Dir, const char *From, const char *To) {
    return ::renameat2(Dir, From, Dir, To, RENAME_EXCHANGE);
  };
  C.Unlink = [](int Dir, const char *Name) { return ::unlinkat(Dir, Name, 0); };
  C.Close = [](int Fd) { return ::close(Fd); };
  return C;
}

EfivarfsVariables::~EfivarfsVariables() {
  if (DirFd_ >= 0) {
    Calls_.Close(DirFd_);
  }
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

void EfivarfsVariables::UseDirectory(int Fd) {
  if (DirFd_ < 0) {
    DirFd_ = Fd;
  } else if (Fd >= 0) {
    Calls_.Close(Fd);
  }
}

int EfivarfsVariables::Directory() {
  if (DirFd_ < 0) {
    DirFd_ = Calls_.OpenDirectory(Dir_.c_str());
    if (DirFd_ < 0) {
      DirErrno_ = errno;
      Fail(Dir_, "cannot open the directory", DirErrno_);
    }
  }
  return DirFd_;
}

int EfivarfsVariables::OpenVariable(const std::string &Path, const std::string &Name, int Flags,
                                    const char *Doing, EFI_STATUS *Status, struct stat *Info,
                                    std::string *Why) {
  // Why, when asked for, gets the reason in the words of the failed call:
  // what open(O_NOFOLLOW) says of a link, "not a regular file" of the rest.
  auto Because = [Why](const std::string &Words) {
    if (Why != nullptr) {
      *Why = Words;
    }
  };
  const int Dir = Directory();
  if (Dir < 0) {
    Because(std::strerror(DirErrno_));
    *Status = EFI_DEVICE_ERROR;
    return -1;
  }
  auto Refuse = [&](mode_t Mode) {
    Because(S_ISLNK(Mode) ? std::strerror(ELOOP) : "not a regular file");
    if (Note) {
      Note(Path + " is " + KindOf(Mode) + ": not " + Doing);
    }
    *Status = EFI_DEVICE_ERROR;
    return -1;
  };
  auto Failed = [&](int Errno) {
    Because(Errno == ENOENT ? "no such variable" : std::strerror(Errno));
    *Status = Errno == ENOENT ? EFI_NOT_FOUND : Fail(Path, "cannot open", Errno);
    return -1;
  };
  // Looked at before it is opened: a device's open alone may act.
  if (Calls_.Stat(Dir, Name.c_str(), Info, AT_SYMLINK_NOFOLLOW) != 0) {
    return Failed(errno);
  }
  if (!S_ISREG(Info->st_mode)) {
    return Refuse(Info->st_mode);
  }
  int Fd = Calls_.Open(Dir, Name.c_str(), Flags | kFileFlags, 0);
  if (Fd < 0) {
    int Errno = errno;
    return Errno == ELOOP ? Refuse(S_IFLNK) : Failed(Errno);
  }
  // The name may have changed hands between the look and the open.
  if (Calls_.Stat(Fd, "", Info, AT_EMPTY_PATH) != 0 || !S_ISREG(Info->st_mode)) {
    mode_t Mode = Info->st_mode;
    Calls_.Close(Fd);
    return Refuse(Mode);
  }
  *Status = EFI_SUCCESS;
  return Fd;
}

EFI_STATUS EfivarfsVariables::ReadOpen(const std::string &Path, int Fd, size_t Room,
                                       std::vector<uint8_t> *Bytes) {
  // efivarfs hands over the whole variable in one read; one byte more than
  // needed shows that nothing was left behind. The read goes into an area
  // kept for the back end's life: zero-filling 68 KiB afresh for every read
  // cost more than the read.
  const size_t Want = kEfivarfsAttributeBytes + Room + kReadSlack + 1;
  if (ReadArea_.size() < Want) {
    ReadArea_.resize(Want);
  }
  ssize_t Got = Calls_.Read(Fd, ReadArea_.data(), Want);
  if (Got < 0) {
    ReadErrno_ = errno;
    Bytes->clear();
    return Fail(Path, "cannot read", ReadErrno_);
  }
  const size_t Size = std::min(static_cast<size_t>(Got), Want);
  Bytes->assign(ReadArea_.begin(), ReadArea_.begin() + static_cast<std::ptrdiff_t>(Size));
  return EFI_SUCCESS;
}

EFI_STATUS EfivarfsVariables::ReadFile(const std::string &Path, const std::string &Name, size_t Room,
                                       std::vector<uint8_t> *Bytes) {
  EFI_STATUS Status = EFI_SUCCESS;
  struct stat Info {};
  int Fd = OpenVariable(Path, Name, O_RDONLY, "read", &Status, &Info);
  if (Fd < 0) {
    return Status;
  }
  Status = ReadOpen(Path, Fd, Room, Bytes);
  Calls_.Close(Fd);
  return Status;
}

EFI_STATUS EfivarfsVariables::Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes,
                                  UINTN *DataSize, VOID *Data) {
  std::string Path = PathOf(Name, Guid);
  std::vector<uint8_t> Bytes;
  EFI_STATUS Status = ReadFile(Path, EfivarfsFileName(Name, Guid), *DataSize, &Bytes);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (Bytes.size() < kEfivarfsAttributeBytes && Note) {
    Note(Path + ": " + std::to_string(Bytes.size()) +
         " bytes, shorter than the 4 attribute bytes: not a variable, treated as unreadable");
  }
  return DecodeEfivarfsFile(Bytes.data(), Bytes.size(), Attributes, DataSize, Data);
}

std::optional<std::vector<uint8_t>> EfivarfsVariables::ReadQuietly(const std::u16string &Name,
                                                                   const EFI_GUID &Guid, std::string *Why) {
  const std::string Path = PathOf(Name, Guid);
  std::function<void(const std::string &)> Quiet = std::move(Note);
  Note = nullptr;
  EFI_STATUS Status = EFI_SUCCESS;
  struct stat Info {};
  std::vector<uint8_t> Bytes;
  int Fd = OpenVariable(Path, EfivarfsFileName(Name, Guid), O_RDONLY, "read", &Status, &Info, Why);
  if (Fd >= 0) {
    Status = ReadOpen(Path, Fd, 0, &Bytes);
    if (EFI_ERROR(Status)) {
      *Why = std::strerror(ReadErrno_);
    }
    Calls_.Close(Fd);
  }
  Note = std::move(Quiet);
  if (EFI_ERROR(Status)) {
    return std::nullopt;
  }
  return Bytes;
}

std::optional<Variable> EfivarfsVariables::Find(const std::u16string &Name, const EFI_GUID &Guid) {
  std::vector<uint8_t> Bytes;
  if (ReadFile(PathOf(Name, Guid), EfivarfsFileName(Name, Guid), 0, &Bytes) != EFI_SUCCESS ||
      Bytes.size() < kEfivarfsAttributeBytes) {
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
  if (Fd >= 0 && Flags >= 0) {
    Calls_.Ioctl(Fd, FS_IOC_SETFLAGS, &Flags);
  }
}

EFI_STATUS EfivarfsVariables::Remove(const std::string &Path, const std::string &Name) {
  EFI_STATUS Status = EFI_SUCCESS;
  struct stat Info {};
  int Fd = OpenVariable(Path, Name, O_RDONLY, "removed", &Status, &Info);
  if (Fd < 0) {
    return Status;
  }
  int Flags = ClearImmutable(Fd);
  if (Calls_.Unlink(DirFd_, Name.c_str()) != 0) {
    int Errno = errno;
    RestoreFlags(Fd, Flags);
    Calls_.Close(Fd);
    return Fail(Path, "cannot delete", Errno);
  }
  Calls_.Close(Fd);
  return EFI_SUCCESS;
}

bool EfivarfsVariables::StillTheFile(const std::string &Path, int Fd, const struct stat *Old) {
  struct stat Now {};
  if (Calls_.Stat(Fd, "", &Now, AT_EMPTY_PATH) == 0 && S_ISREG(Now.st_mode) &&
      (Old == nullptr || (Now.st_dev == Old->st_dev && Now.st_ino == Old->st_ino))) {
    return true;
  }
  if (Note) {
    Note(Path + " changed while it was opened: not written");
  }
  return false;
}

EFI_STATUS EfivarfsVariables::WriteWhole(const std::string &Path, int Fd, const std::vector<uint8_t> &Bytes,
                                         bool *Short) {
  ssize_t Wrote = Calls_.Write(Fd, Bytes.data(), Bytes.size());
  *Short = false;
  if (Wrote < 0) {
    return Fail(Path, "cannot write", errno);
  }
  if (Wrote != static_cast<ssize_t>(Bytes.size())) {
    *Short = true;
    if (Note) {
      Note(Path + ": short write: " + std::to_string(Wrote) + " of " + std::to_string(Bytes.size()) +
           " bytes; the variable is put back as it was");
    }
    return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EfivarfsVariables::ReplaceInPlace(const std::string &Path, const std::string &Name,
                                             const OldFile &Old, const std::vector<uint8_t> &Bytes) {
  const bool Existed = Old.Fd >= 0;
  int Fd = Calls_.Open(DirFd_, Name.c_str(), O_WRONLY | kFileFlags | (Existed ? 0 : O_CREAT | O_EXCL), 0644);
  if (Fd < 0) {
    EFI_STATUS Status = Fail(Path, "cannot open for writing", errno);
    RestoreFlags(Old.Fd, Old.Flags);
    return Status;
  }
  // The file written must be the one whose content was kept to put back.
  if (!StillTheFile(Path, Fd, Existed ? &Old.Info : nullptr)) {
    Calls_.Close(Fd);
    RestoreFlags(Old.Fd, Old.Flags);
    return EFI_DEVICE_ERROR;
  }
  bool Short = false;
  EFI_STATUS Status = WriteWhole(Path, Fd, Bytes, &Short);
  if (Short && Existed) {
    // Part of the new content may have reached the variable: put the old one back.
    Calls_.Write(Fd, Old.Bytes.data(), Old.Bytes.size());
  }
  Calls_.Close(Fd);
  RestoreFlags(Old.Fd, Old.Flags);
  if (EFI_ERROR(Status) && !Existed) {
    // No variable was there before: none is left behind.
    Calls_.Unlink(DirFd_, Name.c_str());
  }
  return Status;
}

EFI_STATUS EfivarfsVariables::ReplaceByRename(const std::string &Path, const std::string &Name,
                                              const OldFile &Old, const std::vector<uint8_t> &Bytes) {
  std::string Target;
  int Fd = -1;
  // The temporary file is made before the old file's flag is cleared, and
  // its name says whether it is: the flag is never found cleared without a
  // file that says so.
  const bool Immutable = Old.Fd >= 0 && IsImmutable(Old.Fd);
  for (unsigned Try = 0; Try < 100 && Fd < 0; Try++) {
    Target = "." + Name + kTemporary + std::to_string(::getpid()) + "-" + std::to_string(Try) +
             (Immutable ? kFlagCleared : "");
    Fd = Calls_.Open(DirFd_, Target.c_str(), O_WRONLY | O_CREAT | O_EXCL | kFileFlags, 0600);
    if (Fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (Fd < 0) {
    return Fail(Path, "cannot open for writing", errno);
  }
  const int Flags = Old.Fd >= 0 ? ClearImmutable(Old.Fd) : -1;
  if (!StillTheFile(Path, Fd, nullptr)) {
    Calls_.Close(Fd);
    Calls_.Unlink(DirFd_, Target.c_str());
    RestoreFlags(Old.Fd, Flags);
    return EFI_DEVICE_ERROR;
  }
  // The new file takes the old one's mode and owner.
  const bool Existed = Old.Fd >= 0;
  ::fchmod(Fd, Existed ? Old.Info.st_mode & 07777 : 0644);
  if (Existed && ::fchown(Fd, Old.Info.st_uid, Old.Info.st_gid) != 0) {
    // Only root may give a file away; the mode is what matters here.
  }
  bool Short = false;
  EFI_STATUS Status = WriteWhole(Path, Fd, Bytes, &Short);
  // With an old file whose flag was cleared, the two names are exchanged:
  // until the new file has the flag, the old one keeps the temporary name
  // that says the flag is to be set (a writer ended here leaves it for the
  // next to mend). Where the file system cannot exchange, a rename.
  bool Exchanged = false;
  if (!EFI_ERROR(Status)) {
    Exchanged = Flags >= 0 && Calls_.Exchange && Calls_.Exchange(DirFd_, Target.c_str(), Name.c_str()) == 0;
    if (!Exchanged && Calls_.Rename(DirFd_, Target.c_str(), Name.c_str()) != 0) {
      Status = Fail(Path, "cannot replace", errno);
    }
  }
  if (EFI_ERROR(Status)) {
    // The old file was never touched.
    Calls_.Unlink(DirFd_, Target.c_str());
    RestoreFlags(Old.Fd, Flags);
  } else {
    // The new file is the variable now: it takes the old one's flags.
    RestoreFlags(Fd, Flags);
    if (Exchanged) {
      Calls_.Unlink(DirFd_, Target.c_str()); // the old content
    }
  }
  Calls_.Close(Fd);
  return Status;
}

EFI_STATUS EfivarfsVariables::Change(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                                     const std::vector<uint8_t> &Data) {
  std::string Path = PathOf(Name, Guid);
  std::string File = EfivarfsFileName(Name, Guid);
  if (Data.empty() || Attributes == 0) {
    return Remove(Path, File);
  }
  // The variable as it is now, to put back should the write come out short.
  // An immutable file cannot even be opened for writing: the flag is cleared
  // through a read-only descriptor first, as chattr does, and set back at
  // the end.
  EFI_STATUS Status = EFI_SUCCESS;
  OldFile Old;
  Old.Fd = OpenVariable(Path, File, O_RDONLY, "written", &Status, &Old.Info);
  if (Old.Fd < 0 && Status != EFI_NOT_FOUND) {
    return Status;
  }
  if (Old.Fd >= 0 && EFI_ERROR(Status = ReadOpen(Path, Old.Fd, 0, &Old.Bytes))) {
    Calls_.Close(Old.Fd);
    return Status;
  }
  // efivarfs replaces the variable with what one write() hands over; in a
  // plain directory the new content goes to a file of its own first. On
  // efivarfs the flag is cleared here; in a plain directory once the
  // temporary file is there.
  const bool Efivarfs = Calls_.IsEfivarfs(DirFd_) == 1;
  Old.Flags = Old.Fd >= 0 && Efivarfs ? ClearImmutable(Old.Fd) : -1;
  const std::vector<uint8_t> Bytes = EncodeEfivarfsFile(Attributes, Data);
  Status = Efivarfs ? ReplaceInPlace(Path, File, Old, Bytes) : ReplaceByRename(Path, File, Old, Bytes);
  if (Old.Fd >= 0) {
    Calls_.Close(Old.Fd);
  }
  return Status;
}

EFI_STATUS EfivarfsVariables::Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                                  const std::vector<uint8_t> &Data) {
  SignalsHeld Held;
  // Notes wait until the variable is whole and has its flag back: a write
  // to stderr cannot end the run inside the window, nor delay its end.
  std::vector<std::string> Notes;
  std::function<void(const std::string &)> Outer =
      std::exchange(Note, [&Notes](const std::string &Line) { Notes.push_back(Line); });
  const std::string File = EfivarfsFileName(Name, Guid);
  if (Directory() >= 0) {
    Mend(File);
  }
  EFI_STATUS Status = Change(Name, Guid, Attributes, Data);
  Note = std::move(Outer);
  for (const std::string &Line : Notes) {
    if (Note) {
      Note(Line);
    }
  }
  return Status;
}

bool EfivarfsVariables::IsImmutable(int Fd) {
  int Flags = 0;
  return Calls_.Ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0 && (Flags & FS_IMMUTABLE_FL) != 0;
}

void EfivarfsVariables::SetImmutable(const std::string &Path, const std::string &Name,
                                     const std::string &Why) {
  EFI_STATUS Status = EFI_SUCCESS;
  struct stat Info {};
  std::function<void(const std::string &)> Quiet = std::exchange(Note, nullptr);
  int Fd = OpenVariable(Path, Name, O_RDONLY, "mended", &Status, &Info);
  Note = std::move(Quiet);
  if (Fd < 0) {
    return;
  }
  int Flags = 0;
  if (Calls_.Ioctl(Fd, FS_IOC_GETFLAGS, &Flags) == 0 && (Flags & FS_IMMUTABLE_FL) == 0) {
    Flags |= FS_IMMUTABLE_FL;
    if (Calls_.Ioctl(Fd, FS_IOC_SETFLAGS, &Flags) == 0 && Note) {
      Note(Path + ": the immutable flag was found cleared (" + Why + "); it is set again");
    }
  }
  Calls_.Close(Fd);
}

void EfivarfsVariables::Mend(const std::string &File) {
  const std::string Path = Dir_ + (!Dir_.empty() && Dir_.back() == '/' ? "" : "/") + File;
  if (Calls_.IsEfivarfs(DirFd_) == 1) {
    // efivarfs makes every variable it does not know as removable immutable:
    // one found without the flag lost it to a writer that was ended.
    SetImmutable(Path, File, "an earlier write was cut short");
    return;
  }
  int Scan = ::openat(DirFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *Entries = Scan >= 0 ? ::fdopendir(Scan) : nullptr;
  if (Entries == nullptr) {
    if (Scan >= 0) {
      ::close(Scan);
    }
    return;
  }
  const std::string Prefix = "." + File + kTemporary;
  std::vector<std::string> Stale;
  while (const struct dirent *Entry = ::readdir(Entries)) {
    const std::string Name = Entry->d_name;
    if (Name.compare(0, Prefix.size(), Prefix) == 0) {
      Stale.push_back(Name);
    }
  }
  ::closedir(Entries);
  std::sort(Stale.begin(), Stale.end()); // said in one order, whatever the directory's
  for (const std::string &Name : Stale) {
    // ".NAME.new-PID-N" or ".NAME.new-PID-N-i": the writer's process.
    const std::string Rest = Name.substr(Prefix.size());
    size_t Digits = Rest.find_first_not_of("0123456789");
    if (Digits == 0 || Digits == std::string::npos || Rest[Digits] != '-') {
      continue;
    }
    const pid_t Pid = static_cast<pid_t>(std::stol(Rest.substr(0, Digits)));
    struct stat Info {};
    if (!ProcessGone(Pid) || Calls_.Stat(DirFd_, Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(Info.st_mode)) {
      continue;
    }
    const std::string Shown = Dir_ + (!Dir_.empty() && Dir_.back() == '/' ? "" : "/") + Name;
    if (Rest.size() > 2 && Rest.compare(Rest.size() - 2, 2, kFlagCleared) == 0) {
      SetImmutable(Path, File, "process " + std::to_string(Pid) + " was ended while it wrote the variable");
    }
    if (Calls_.Unlink(DirFd_, Name.c_str()) == 0 && Note) {
      Note("removed " + Shown + ", left by process " + std::to_string(Pid) + " that is gone");
    }
  }
}

} // namespace host

#include "backends/SafeDirectory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

namespace host {

namespace {

// As many symbolic links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Where the walk stands: a descriptor (O_PATH) and what it is.
struct Step {
  int Fd = -1;
  struct stat Info {};
  std::string Shown; // the path walked so far, for the refusal's line
};

std::string Owner(const struct stat &Info) {
  return Info.st_uid == 0 ? std::string("root's") : "user " + std::to_string(Info.st_uid) + "'s";
}

// From something an unprivileged user owns, only into that user's own.
bool UnsafeTransition(const struct stat &From, const struct stat &To) {
  return From.st_uid != 0 && From.st_uid != To.st_uid;
}

std::deque<std::string> Components(const std::string &Path) {
  std::deque<std::string> Parts;
  size_t Start = 0;
  while (Start <= Path.size()) {
    size_t End = Path.find('/', Start);
    End = End == std::string::npos ? Path.size() : End;
    std::string Part = Path.substr(Start, End - Start);
    if (!Part.empty() && Part != ".") {
      Parts.push_back(Part);
    }
    Start = End + 1;
  }
  return Parts;
}

std::string Joined(const std::string &Base, const std::string &Part) {
  return Base.empty() || Base.back() == '/' ? Base + Part : Base + "/" + Part;
}

// The final directory: who besides root and the caller may write in it.
std::string OthersMayWrite(const struct stat &Info, uid_t Uid, gid_t Gid) {
  if (Info.st_uid == 0 && (Info.st_mode & S_ISVTX) != 0) {
    return std::string();
  }
  if ((Info.st_mode & S_IWUSR) != 0 && Info.st_uid != 0 && Info.st_uid != Uid) {
    return "its owner, user " + std::to_string(Info.st_uid) + ", may write in it";
  }
  if ((Info.st_mode & S_IWGRP) != 0 && Info.st_gid != 0 && Info.st_gid != Gid) {
    return "its group " + std::to_string(Info.st_gid) + " may write in it";
  }
  if ((Info.st_mode & S_IWOTH) != 0) {
    return "everyone may write in it and it is not a sticky directory of root's";
  }
  return std::string();
}

// A directory of root's that only root may change: no group or other write
// bit (a sticky bit does not help here, any user could make names in it).
bool Sealed(const struct stat &Info) {
  return S_ISDIR(Info.st_mode) && Info.st_uid == 0 && (Info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool SameFile(const struct stat &A, const struct stat &B) {
  return A.st_dev == B.st_dev && A.st_ino == B.st_ino;
}

// Whether Fd is the process's root directory: the one directory whose ".."
// is the directory itself (at any other directory, a mount point's too,
// ".." leads elsewhere).
bool IsRoot(int Fd) {
  struct stat Here {
  }, Up{};
  int Parent = ::openat(Fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  bool Same = Parent >= 0 && ::fstat(Fd, &Here) == 0 && ::fstat(Parent, &Up) == 0 && SameFile(Here, Up);
  if (Parent >= 0) {
    ::close(Parent);
  }
  return Same;
}

// The process's root directory (O_PATH), where an absolute path starts.
// open("/") is that directory on Linux; a user-mode emulator that maps
// absolute names into a prefix of its own (qemu-user's -L) hands out the
// prefix instead, and stat("/") says the same, so only the directory's own
// ".." tells. Then /proc/self/root, which such an emulator passes through
// (no such name exists in its prefix), is the kernel's answer; a directory
// that is not the root by the same test is never used.
int OpenRoot() {
  for (const char *Name : {"/", "/proc/self/root"}) {
    int Fd = ::open(Name, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (Fd >= 0 && IsRoot(Fd)) {
      return Fd;
    }
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
  errno = ENOENT;
  return -1;
}

} // namespace

int OpenDirectorySafely(const std::string &Path, uid_t Uid, gid_t Gid, std::string *Refusal,
                        UserToRoot Steps) {
  Refusal->clear();
  auto Refuse = [&](const std::string &Why) {
    *Refusal = Why;
    errno = EACCES;
    return -1;
  };
  const bool Absolute = !Path.empty() && Path[0] == '/';
  Step At;
  At.Fd = Absolute ? OpenRoot() : ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  At.Shown = Absolute ? "/" : ".";
  if (At.Fd < 0 || ::fstat(At.Fd, &At.Info) != 0) {
    return -1;
  }
  auto Close = [](int Fd) {
    if (Fd >= 0) {
      int Errno = errno;
      ::close(Fd);
      errno = Errno;
    }
  };
  std::deque<std::string> Todo = Components(Path);
  int Links = 0;
  while (!Todo.empty()) {
    const std::string Part = Todo.front();
    Todo.pop_front();
    Step Next;
    Next.Shown = Part == ".." && At.Shown == "/" ? "/" : Joined(At.Shown == "." ? "" : At.Shown, Part);
    Next.Fd = ::openat(At.Fd, Part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (Next.Fd < 0 || ::fstat(Next.Fd, &Next.Info) != 0) {
      Close(Next.Fd);
      Close(At.Fd);
      return -1;
    }
    const bool SealedStep = Steps == UserToRoot::SealedRootStep && Sealed(Next.Info);
    if (UnsafeTransition(At.Info, Next.Info) && !SealedStep) {
      std::string Why = "its path passes from " + Owner(At.Info) + " " + At.Shown + " into " +
                        Owner(Next.Info) + " " + Next.Shown;
      Close(Next.Fd);
      Close(At.Fd);
      return Refuse(Why);
    }
    if (S_ISLNK(Next.Info.st_mode) && Steps == UserToRoot::SealedRootStep &&
        ((At.Info.st_uid != 0 && At.Info.st_uid != Uid) || !OthersMayWrite(At.Info, Uid, Gid).empty())) {
      std::string Why = "its path follows symbolic link " + Next.Shown + " in " + Owner(At.Info) +
                        " directory " + At.Shown + ", which another user may change";
      Close(Next.Fd);
      Close(At.Fd);
      return Refuse(Why);
    }
    if (S_ISLNK(Next.Info.st_mode)) {
      std::vector<char> Target(4096);
      ssize_t Got = ::readlinkat(Next.Fd, "", Target.data(), Target.size());
      if (Got <= 0 || static_cast<size_t>(Got) >= Target.size() || ++Links > kMaxLinks) {
        errno = Got <= 0 ? errno : ELOOP;
        Close(Next.Fd);
        Close(At.Fd);
        return -1;
      }
      std::string Link(Target.data(), static_cast<size_t>(Got));
      Close(Next.Fd);
      Step Base;
      if (Link[0] == '/') {
        Base.Fd = OpenRoot();
        Base.Shown = "/";
        Close(At.Fd);
      } else {
        Base.Fd = At.Fd;
        Base.Shown = At.Shown;
      }
      if (Base.Fd < 0 || ::fstat(Base.Fd, &Base.Info) != 0) {
        Close(Base.Fd);
        return -1;
      }
      // The link's owner vouches for where it leads: the walk goes on from
      // the directory it names only when that is the owner's own (or the
      // link is root's).
      if (UnsafeTransition(Next.Info, Base.Info)) {
        Close(Base.Fd);
        return Refuse("its path passes from " + Owner(Next.Info) + " symbolic link " + Next.Shown + " into " +
                      Owner(Base.Info) + " " + Base.Shown);
      }
      std::deque<std::string> Parts = Components(Link);
      Todo.insert(Todo.begin(), Parts.begin(), Parts.end());
      At = Base;
      continue;
    }
    Close(At.Fd);
    if (!S_ISDIR(Next.Info.st_mode)) {
      Close(Next.Fd);
      errno = ENOTDIR;
      return -1;
    }
    At = Next;
  }
  std::string Others = OthersMayWrite(At.Info, Uid, Gid);
  if (!Others.empty()) {
    Close(At.Fd);
    return Refuse(Others);
  }
  int Fd = ::openat(At.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Close(At.Fd);
  return Fd;
}

} // namespace host

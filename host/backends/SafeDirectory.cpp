/*
 * Opens a directory by walking its path one component at a time, checking who owns each step
 * before taking the next. The walk holds a descriptor of the place reached and a queue of
 * components still to visit; a symbolic link puts its target's components at the front of that
 * queue. Once the queue is empty, the write permissions of the directory reached are checked, and
 * only then is it opened for reading. A refusal fills *Refusal, while a system error leaves it
 * empty and is told by errno.
 */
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
  // Root's directory into user 1000's passes, and 1000's into 1000's; 1000's into root's or into
  // user 1001's does not.
  return From.st_uid != 0 && From.st_uid != To.st_uid;
}

std::deque<std::string> Components(const std::string &Path) {
  std::deque<std::string> Parts;
  size_t Start = 0;
  while (Start <= Path.size()) {
    size_t End = Path.find('/', Start);
    End = End == std::string::npos ? Path.size() : End;
    std::string Part = Path.substr(Start, End - Start);
    // Empty parts and "." go, so "/var//log/./x/" gives var, log, x. ".." stays, because the walk
    // must check the owner of the parent it leads to.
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
  // This comes first because such a directory, /tmp for one, is usually writable by everyone and
  // would fail the last test.
  if (Info.st_uid == 0 && (Info.st_mode & S_ISVTX) != 0) {
    return std::string();
  }
  if ((Info.st_mode & S_IWUSR) != 0 && Info.st_uid != 0 && Info.st_uid != Uid) {
    return "its owner, user " + std::to_string(Info.st_uid) + ", may write in it";
  }
  // Group 0 and the caller's own group are accepted, as root and the caller are among owners.
  if ((Info.st_mode & S_IWGRP) != 0 && Info.st_gid != 0 && Info.st_gid != Gid) {
    return "its group " + std::to_string(Info.st_gid) + " may write in it";
  }
  if ((Info.st_mode & S_IWOTH) != 0) {
    return "everyone may write in it and it is not a sticky directory of root's";
  }
  return std::string();
}

} // namespace

int OpenDirectorySafely(const std::string &Path, uid_t Uid, gid_t Gid, std::string *Refusal) {
  Refusal->clear();
  auto Refuse = [&](const std::string &Why) {
    *Refusal = Why;
    errno = EACCES;
    return -1;
  };
  const bool Absolute = !Path.empty() && Path[0] == '/';
  Step At;
  At.Fd = ::open(Absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  At.Shown = Absolute ? "/" : ".";
  if (At.Fd < 0 || ::fstat(At.Fd, &At.Info) != 0) {
    return -1;
  }
  auto Close = [](int Fd) {
    if (Fd >= 0) {
      // close may change errno, which the caller still needs to report the failure that led here.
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
    // O_PATH with O_NOFOLLOW opens a link itself instead of its target, so its owner can be
    // checked before it is followed.
    Next.Fd = ::openat(At.Fd, Part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (Next.Fd < 0 || ::fstat(Next.Fd, &Next.Info) != 0) {
      Close(Next.Fd);
      Close(At.Fd);
      return -1;
    }
    if (UnsafeTransition(At.Info, Next.Info)) {
      std::string Why = "its path passes from " + Owner(At.Info) + " " + At.Shown + " into " +
                        Owner(Next.Info) + " " + Next.Shown;
      Close(Next.Fd);
      Close(At.Fd);
      return Refuse(Why);
    }
    if (S_ISLNK(Next.Info.st_mode)) {
      std::vector<char> Target(4096);
      ssize_t Got = ::readlinkat(Next.Fd, "", Target.data(), Target.size());
      // A target that fills the whole buffer may have been cut short, so it is treated as an
      // error, as is the 41st link.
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
        Base.Fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        Base.Shown = "/";
        Close(At.Fd);
      } else {
        // A relative target starts from the directory that holds the link, so At.Fd passes to Base
        // and must stay open.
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
      // The target is walked before what is left of the path: with "c" still to do, a link to
      // "x/y" makes the queue x, y, c.
      Todo.insert(Todo.begin(), Parts.begin(), Parts.end());
      At = Base;
      continue;
    }
    // The link case has already gone back to the loop, so the old directory is no longer needed.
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
  // An O_PATH descriptor cannot be used to read the directory. Opening "." relative to it gives a
  // readable one for the very directory that was checked, with no second walk by name.
  int Fd = ::openat(At.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Close(At.Fd);
  return Fd;
}

} // namespace host

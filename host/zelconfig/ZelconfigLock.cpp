#include "zelconfig/ZelconfigLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "backends/EfivarfsFormat.h"
#include "backends/SafeDirectory.h"
#include "zelconfig/ZelconfigExit.h"
#include "zelconfig/ZelconfigSelf.h"

namespace zelconfig {

namespace {

// The writers' lock for the real efivarfs: a root-only file in a directory
// only root may write (so no one else can plant it, open it or hold it).
constexpr const char *kLockDirectory = "/run";
constexpr const char *kLockName = "zelconfig.lock";

} // namespace

WriterLock::~WriterLock() {
  if (Fd_ >= 0) {
    ::close(Fd_);
  }
  if (Dir_ >= 0 && Dir_ != Fd_) {
    ::close(Dir_);
  }
}

int WriterLock::Take(const Options &O, unsigned Uid, std::ostream &Err) {
  std::string Where = O.Efivars;
  // The directory the request is written in, reached as the log directory
  // is: a path through another user's directory could steer root's write
  // into a directory of that user's choosing.
  std::string Refusal;
  int Dir = host::OpenDirectorySafely(O.Efivars, Uid, ::getegid(), &Refusal);
  if (Dir < 0) {
    Err << kSelf << "--efivars " << O.Efivars
        << (Refusal.empty() ? ": cannot open: " + std::string(std::strerror(errno))
                            : " is refused: " + Refusal + "; nothing written")
        << "\n";
    return kExitEnvironment;
  }
  struct statfs Mount {};
  // A system without /run (an initramfs, a rescue shell) has no other
  // users to fear: there the directory is the lock too.
  int Run = -1;
  if (::fstatfs(Dir, &Mount) == 0 && static_cast<long>(Mount.f_type) == host::kEfivarfsMagic &&
      ((Run = ::open(kLockDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0 || errno != ENOENT)) {
    Where = std::string(kLockDirectory) + "/" + kLockName;
    Dir_ = Dir;
    Fd_ = Run < 0 ? -1
                  : ::openat(Run, kLockName,
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    int Errno = errno;
    if (Run >= 0) {
      ::close(Run);
    }
    struct stat Info {};
    if (Fd_ < 0 || ::fstat(Fd_, &Info) != 0 || !S_ISREG(Info.st_mode)) {
      Err << kSelf << "the writers' lock " << Where
          << " cannot be used: " << (Fd_ < 0 ? std::strerror(Errno) : "not a regular file") << "\n";
      return kExitEnvironment;
    }
  } else {
    Fd_ = Dir;
    Dir_ = Dir;
  }
  using Clock = std::chrono::steady_clock;
  const Clock::time_point Deadline = Clock::now() + std::chrono::seconds(O.Wait);
  for (auto Nap = std::chrono::milliseconds(1);; Nap = std::min(Nap * 2, std::chrono::milliseconds(50))) {
    if (::flock(Fd_, LOCK_EX | LOCK_NB) == 0) {
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      Err << kSelf << "cannot lock " << Where << ": " << std::strerror(errno) << "\n";
      return kExitEnvironment;
    }
    Clock::time_point Now = Clock::now();
    if (Now >= Deadline) {
      Err << kSelf << "another zelconfig -t is writing the variable (lock " << Where << "); gave up after "
          << O.Wait << " s (--wait SECONDS): nothing written\n";
      return kExitLocked;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(Nap, Deadline - Now));
  }
}

} // namespace zelconfig

/*
 * Replaces a file's content in one step, so that a reader sees the old document or the whole new
 * one. The path is split into directory and name, the directory is opened once and checked, and
 * each later step works relative to that descriptor, so renaming the path's directories meanwhile
 * cannot redirect the write. Failures up to the rename go through Fail, which writes the one line
 * and gives the exit status.
 */
#include "zelconfig/ZelconfigOutput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backends/SafeDirectory.h"
#include "zelconfig/ZelconfigExit.h"
#include "zelconfig/ZelconfigSelf.h"

namespace zelconfig {

namespace {

// A descriptor that closes itself.
struct Closing {
  // Copying one would close the descriptor twice, so they are only built in place.
  int Fd = -1;
  ~Closing() {
    if (Fd >= 0) {
      ::close(Fd);
    }
  }
};

bool WriteAll(int Fd, const std::string &Text) {
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t Put = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (Put < 0 && errno == EINTR) {
      continue;
    }
    if (Put <= 0) {
      // A write that returns 0 sets no errno, so EIO stands in to give the caller a reason to
      // print.
      errno = Put < 0 ? errno : EIO;
      return false;
    }
    Done += static_cast<size_t>(Put);
  }
  return true;
}

} // namespace

int WriteOutputFile(const std::string &File, const std::string &Text, std::ostream &Err) {
  const size_t Slash = File.find_last_of('/');
  // "out.json" gives "." and "out.json", "/x" gives "/" and "x", and "a/" gives an empty name,
  // which is refused below.
  const std::string Dir = Slash == std::string::npos ? "." : Slash == 0 ? "/" : File.substr(0, Slash);
  const std::string Name = Slash == std::string::npos ? File : File.substr(Slash + 1);
  // Its message promises the old file, so it may be called only while the rename has not
  // succeeded.
  auto Fail = [&](const std::string &Why) {
    Err << kSelf << "--output " << File << ": " << Why << "; the file is kept as it was\n";
    return kExitOutput;
  };
  if (Name.empty() || Name == "." || Name == "..") {
    return Fail("not a file name");
  }
  if (Text.empty() || Text.back() != '\n') {
    return Fail("the document is empty or does not end with a line end");
  }
  std::string Refusal;
  Closing D{
      host::OpenDirectorySafely(Dir, ::geteuid(), ::getegid(), &Refusal, host::UserToRoot::SealedRootStep)};
  if (D.Fd < 0) {
    return Fail("the directory " + Dir +
                (Refusal.empty() ? ": " + std::string(std::strerror(errno)) : " is refused: " + Refusal));
  }
  if (::geteuid() == 0) {
    // Root writes only in a directory of root's. Inside another user's
    // directory (Debian's /var/lib/prometheus) it must be one that only
    // root may change: the walk then followed no link of that user's, and
    // a directory that user put in its place would be theirs.
    struct stat Here {
    }, Parent{};
    // Opened from the descriptor, not from the text of the path, so this is the parent of the very
    // directory that was opened.
    Closing Up{::openat(D.Fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (::fstat(D.Fd, &Here) != 0 || Up.Fd < 0 || ::fstat(Up.Fd, &Parent) != 0) {
      return Fail("the directory " + Dir + ": " + std::strerror(errno));
    }
    if (Here.st_uid != 0) {
      return Fail("the directory " + Dir + " is refused: it belongs to user " + std::to_string(Here.st_uid) +
                  ", not root");
    }
    if (Parent.st_uid != 0 && (Here.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail("the directory " + Dir + " is refused: its parent belongs to user " +
                  std::to_string(Parent.st_uid) + " and its group or others may write in it");
    }
  }
  std::string Temporary;
  Closing F;
  // Only a name already taken leads to another try; other errors end the loop at once with errno
  // kept for the message.
  for (unsigned Try = 0; Try < 100 && F.Fd < 0; Try++) {
    Temporary = "." + Name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(Try);
    F.Fd = ::openat(D.Fd, Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                    0600);
    if (F.Fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (F.Fd < 0) {
    return Fail(std::string("cannot make a file beside it: ") + std::strerror(errno));
  }
  // The chain stops at the first failing step. The sync comes before the rename, so that after a
  // crash the name does not stand for content that never reached the disk.
  const char *Step = nullptr;
  if (!WriteAll(F.Fd, Text)) {
    Step = "cannot write";
  } else if (::fsync(F.Fd) != 0) {
    Step = "cannot write to disk";
  } else if (::fchmod(F.Fd, 0644) != 0) {
    Step = "cannot set its mode";
  } else if (::renameat(D.Fd, Temporary.c_str(), D.Fd, Name.c_str()) != 0) {
    Step = "cannot replace it";
  }
  if (Step != nullptr) {
    // Saved first, because unlinkat may change errno.
    int Errno = errno;
    ::unlinkat(D.Fd, Temporary.c_str(), 0);
    return Fail(std::string(Step) + ": " + std::strerror(Errno));
  }
  // The rename itself reaches the disk with the directory.
  ::fsync(D.Fd);
  return 0;
}

} // namespace zelconfig

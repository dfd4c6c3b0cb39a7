/*
 * Maps shell names to native paths and opens their directories through the ownership checks of
 * OpenDirectorySafely, reporting a refusal through Note.
 */
#include "backends/HostFiles.h"

#include <cerrno>

#include <unistd.h>

#include "backends/SafeDirectory.h"
#include "platform/Text.h"

namespace host {

std::string NativeFiles::Resolve(const std::u16string &ShellName) const {
  std::string Path = Utf16ToUtf8(ShellName);
  for (char &C : Path) {
    if (C == '\\') {
      C = '/';
    }
  }
  // Base goes only before relative names: with Base "/var/log", "a\b.log" gives
  // "/var/log/a/b.log".
  return Base.empty() || Path.empty() || Path[0] == '/' ? Path : Base + "/" + Path;
}

int NativeFiles::OpenDirectory(const std::string &Dir) {
  std::string Refusal;
  int Fd = OpenDirectorySafely(Dir, ::geteuid(), ::getegid(), &Refusal);
  // Said_ is marked only when Note is set.
  if (Fd < 0 && !Refusal.empty() && Note && !Said_[Dir]) {
    Said_[Dir] = true;
    Note((Dir == "." ? std::string("the current directory") : "the log directory " + Dir) +
         " is refused: " + Refusal);
  }
  if (Fd < 0 && !Refusal.empty()) {
    errno = 0; // the refusal is said: no system error to add
  }
  return Fd;
}

} // namespace host

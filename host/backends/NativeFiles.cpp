#include "backends/HostFiles.h"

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
  return Path;
}

int NativeFiles::OpenDirectory(const std::string &Dir) {
  std::string Refusal;
  int Fd = OpenDirectorySafely(Dir, ::geteuid(), ::getegid(), &Refusal);
  if (Fd < 0 && !Refusal.empty() && Note && !Said_[Dir]) {
    Said_[Dir] = true;
    Note(Refusal);
  }
  return Fd;
}

} // namespace host

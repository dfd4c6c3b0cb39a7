#include "backends/HostFiles.h"
#include "platform/Text.h"

namespace host {

std::string NativeFiles::Resolve(const std::u16string &ShellName) const {
  std::string Path = Utf16ToUtf8(ShellName);
  for (char &C : Path) {
    if (C == '\\') {
      C = '/';
    }
  }
  return Base.empty() || Path.empty() || Path[0] == '/' ? Path : Base + "/" + Path;
}

} // namespace host

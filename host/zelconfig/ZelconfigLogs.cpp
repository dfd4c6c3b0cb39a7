/*
 * Picks the directory for a bare log name before the run, and afterwards puts the path really
 * written into the model.
 */
#include "zelconfig/ZelconfigLogs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Text.h"

namespace zelconfig {

std::string LogHome(const Parsed &Command, const std::string &Directory) {
  struct stat Info {};
  // AT_EACCESS checks the effective user's rights, which are the ones that count when a file is
  // created.
  if (Command.Line.LogPath || Directory.empty() || ::stat(Directory.c_str(), &Info) != 0 ||
      !S_ISDIR(Info.st_mode) || ::faccessat(AT_FDCWD, Directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return "";
  }
  return Directory;
}

void UseRealLogPath(zelrender::Model &Run, const host::NativeFiles &Files) {
  if (Run.Log.Path) {
    Run.Log.Path = Files.WrittenPath(Files.Resolve(host::Utf8ToUtf16(*Run.Log.Path)));
  }
}

} // namespace zelconfig

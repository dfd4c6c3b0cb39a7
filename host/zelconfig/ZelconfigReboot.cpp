#include "zelconfig/ZelconfigReboot.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace zelconfig {

namespace {

// Where Debian, Fedora and their kin install the programs (/usr/bin and
// /usr/sbin on a merged /usr; /bin and /sbin before the merge), and where
// busybox keeps its reboot in a minimal system (an initramfs).
const FixedCommand kRebootCommands[] = {
    {"systemctl reboot", {"/usr/bin/systemctl", "/bin/systemctl"}, {"reboot"}},
    {"reboot", {"/sbin/reboot", "/usr/sbin/reboot", "/bin/reboot"}, {}},
};

char kCleanPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

// A program root may run: a regular file (through root's own links) owned by
// root, that no one else may change.
bool RootsProgram(const std::string &Path) {
  struct stat Info {};
  return stat(Path.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) && Info.st_uid == 0 &&
         (Info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (Info.st_mode & S_IXUSR) != 0;
}

} // namespace

const FixedCommand *RebootCommandOf(const std::string &Command) {
  for (const FixedCommand &Row : kRebootCommands) {
    if (Command == Row.Command) {
      return &Row;
    }
  }
  return nullptr;
}

int RunFixedCommand(const FixedCommand &Row) {
  const std::string *Program = nullptr;
  for (const std::string &Place : Row.Places) {
    if (Program == nullptr && RootsProgram(Place)) {
      Program = &Place;
    }
  }
  if (Program == nullptr) {
    return 127;
  }
  std::vector<char *> Argv{const_cast<char *>(Program->c_str())};
  for (const std::string &Argument : Row.Arguments) {
    Argv.push_back(const_cast<char *>(Argument.c_str()));
  }
  Argv.push_back(nullptr);
  char *Environment[] = {kCleanPath, nullptr};
  pid_t Child = fork();
  if (Child < 0) {
    return -1;
  }
  if (Child == 0) {
    execve(Program->c_str(), Argv.data(), Environment);
    _exit(127);
  }
  int Status = 0;
  while (waitpid(Child, &Status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

int RunRebootCommand(const std::string &Command) {
  const FixedCommand *Row = RebootCommandOf(Command);
  return Row != nullptr ? RunFixedCommand(*Row) : -1;
}

} // namespace zelconfig

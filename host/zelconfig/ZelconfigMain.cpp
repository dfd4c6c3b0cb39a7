// zelconfig's main: the terminal and the standard streams. While ZelConfig
// runs, a terminal on stdin is in raw mode (each key arrives as it is typed,
// without echo), and it is put back on every way out: the normal end, an
// error, SIGINT, SIGTERM, SIGHUP, SIGPIPE.
//
// No failure is reported as success: every byte written to stdout and
// stderr is checked, stdout's final flush and close included, and a failure
// ends the run with exit status 7. A closed pipe on stdout (zelconfig -s |
// head -1) ends the run by SIGPIPE, silently, as it ends the core utilities,
// at the next console line, the log file kept with a closing line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/TerminalMode.h"
#include "zelconfig/ZelconfigPages.h"
#include "zelconfig/ZelconfigRun.h"

namespace {

// stdout's buffer: written to the descriptor with every write() checked;
// the first failure's errno is kept and nothing more is written after it.
class CheckedOutput : public std::streambuf {
public:
  explicit CheckedOutput(int Fd) : Fd_(Fd) { setp(Buffer_, Buffer_ + sizeof(Buffer_)); }
  int Errno() const { return Errno_; }
  bool Failed() const { return Errno_ != 0; }

protected:
  int overflow(int C) override {
    if (!Drain()) {
      return traits_type::eof();
    }
    if (C != traits_type::eof()) {
      *pptr() = static_cast<char>(C);
      pbump(1);
    }
    return traits_type::not_eof(C);
  }
  int sync() override { return Drain() ? 0 : -1; }

private:
  bool Drain() {
    const char *Next = pbase();
    while (Errno_ == 0 && Next < pptr()) {
      ssize_t Put = ::write(Fd_, Next, static_cast<size_t>(pptr() - Next));
      if (Put < 0 && errno == EINTR) {
        continue;
      }
      if (Put <= 0) {
        Errno_ = Put < 0 ? errno : EIO;
        break;
      }
      Next += Put;
    }
    setp(Buffer_, Buffer_ + sizeof(Buffer_));
    return Errno_ == 0;
  }

  int Fd_;
  int Errno_ = 0;
  char Buffer_[8192];
};

// A standard descriptor that was closed when zelconfig started is opened on
// /dev/null, so that no file the run opens can take its number and receive
// console text. True when it was closed.
bool Reserve(int Fd) {
  if (fcntl(Fd, F_GETFD) != -1 || errno != EBADF) {
    return false;
  }
  int Null = open("/dev/null", O_RDWR | O_NOCTTY);
  if (Null >= 0 && Null != Fd) {
    dup2(Null, Fd);
    close(Null);
  }
  return true;
}

} // namespace

int main(int Argc, char **Argv) {
  bool StdinClosed = Reserve(STDIN_FILENO);
  bool StdoutClosed = Reserve(STDOUT_FILENO);
  Reserve(STDERR_FILENO);
  (void)StdinClosed;
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  zelconfig::Environment Env;
  // The log directory in place of /var/log/zelconfig; empty: the current
  // directory (the tests' runs, which must not meet the machine's logs).
  if (const char *LogDirectory = std::getenv("ZELCONFIG_LOG_DIR")) {
    Env.LogDirectory = LogDirectory;
  }
  bool Pages = zelconfig::PagesWithoutKeys(Args, isatty(STDOUT_FILENO) == 1);
  if (Pages) {
    Env.Keys = [] { return std::make_unique<zelconfig::EndedKeys>(); };
  }
  std::optional<host::TerminalMode> Terminal;
  if (!Pages && zelconfig::WantsKeys(Args)) {
    Terminal.emplace(STDIN_FILENO);
    Terminal->SetRaw(true);
  }
  CheckedOutput Stdout(STDOUT_FILENO);
  std::ostream Out(&Stdout);
  int Status = zelconfig::RunZelconfig(Args, Env, Out, std::cerr);

  // stdout: everything written, flushed and closed, or the reason why not.
  Out.flush();
  int Errno = StdoutClosed ? EBADF : Stdout.Errno();
  bool Failed = StdoutClosed || Stdout.Failed() || Out.fail();
  if (::close(STDOUT_FILENO) != 0 && !Failed) {
    Failed = true;
    Errno = errno;
  }
  if (Failed) {
    std::fprintf(stderr, "zelconfig: write error on standard output%s%s\n", Errno != 0 ? ": " : "",
                 Errno != 0 ? std::strerror(Errno) : "");
    Status = zelconfig::kExitOutput;
  }
  if (std::cerr.flush().fail() || std::fflush(stderr) != 0 || std::ferror(stderr) != 0) {
    Status = zelconfig::kExitOutput;
  }
  return Status;
}

// zel-shell: runs UEFI Shell command lines on the emulated platform with the
// ZelShellCommands driver loaded (see --help). This file adds the terminal:
// at the prompt, line editing and history (libedit) when stdin is a terminal
// and plain unbuffered line reading otherwise; raw key input while a command
// runs, so that a key prompt's countdown sees each key as it is typed.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#ifdef ZEL_LINE_EDITING
#include <histedit.h>
#endif

#include "backends/FdKeys.h"
#include "backends/TerminalMode.h"
#include "zel-shell/ZelShellRun.h"

namespace {

// A person's Ctrl-C at the prompt or while a command runs: caught only
// then (see Interruptible), so that the line or the command ends, not
// zel-shell.
volatile sig_atomic_t gInterrupted = 0;

void CatchInterrupt(int) {
  gInterrupted = 1;
}

// SIGINT is caught while it lives (no SA_RESTART: a waiting read ends), and
// handled as before afterwards.
class Interruptible {
public:
  Interruptible() {
    struct sigaction Mine {};
    Mine.sa_handler = CatchInterrupt;
    sigemptyset(&Mine.sa_mask);
    Installed_ = sigaction(SIGINT, &Mine, &Previous_) == 0;
  }
  ~Interruptible() {
    if (Installed_) {
      sigaction(SIGINT, &Previous_, nullptr);
    }
  }
  Interruptible(const Interruptible &) = delete;
  Interruptible &operator=(const Interruptible &) = delete;

private:
  struct sigaction Previous_ {};
  bool Installed_ = false;
};

// One line from stdin, read byte by byte so that nothing typed ahead is
// buffered away from the key reader.
bool ReadLine(std::string &Line) {
  Line.clear();
  char C = 0;
  while (true) {
    ssize_t Got = read(STDIN_FILENO, &C, 1);
    if (Got <= 0) {
      return !Line.empty();
    }
    if (C == '\n') {
      return true;
    }
    Line += C;
  }
}

#ifdef ZEL_LINE_EDITING
// The prompt's line editor: emacs bindings, the lines of this run as
// history. libedit reads stdin with read(2) one key at a time, so keys typed
// while a command runs still reach the key reader, and it puts the terminal
// back itself when a signal arrives at the prompt.
class LineEditor {
public:
  LineEditor() {
    El_ = el_init("zel-shell", stdin, stdout, stderr);
    History_ = history_init();
    if (El_ == nullptr || History_ == nullptr) {
      return;
    }
    HistEvent Event;
    history(History_, &Event, H_SETSIZE, 1000);
    history(History_, &Event, H_SETUNIQUE, 1);
    el_set(El_, EL_EDITOR, "emacs");
    el_set(El_, EL_SIGNAL, 1);
    el_set(El_, EL_PROMPT, Prompt);
    el_set(El_, EL_HIST, history, History_);
    // The user's ~/.editrc, as other libedit programs read it.
    el_source(El_, nullptr);
  }
  ~LineEditor() {
    if (History_ != nullptr) {
      history_end(History_);
    }
    if (El_ != nullptr) {
      el_end(El_);
    }
  }
  LineEditor(const LineEditor &) = delete;
  LineEditor &operator=(const LineEditor &) = delete;

  bool Ready() const { return El_ != nullptr && History_ != nullptr; }

  // Ctrl-C discards the line being typed and shows a fresh prompt.
  bool Read(std::string &Line) {
    int Count = 0;
    const char *Got = nullptr;
    while (true) {
      Interruptible Catching;
      gInterrupted = 0;
      Got = el_gets(El_, &Count);
      if (gInterrupted == 0) {
        break;
      }
      el_reset(El_);
      std::fputs("\n", stdout);
      std::fflush(stdout);
    }
    if (Got == nullptr || Count <= 0) {
      return false;
    }
    Line.assign(Got, static_cast<size_t>(Count));
    while (!Line.empty() && (Line.back() == '\n' || Line.back() == '\r')) {
      Line.pop_back();
    }
    if (Line.find_first_not_of(" \t") != std::string::npos) {
      HistEvent Event;
      history(History_, &Event, H_ENTER, Line.c_str());
    }
    return true;
  }

private:
  static char *Prompt(EditLine *) { return const_cast<char *>(zelshell::kZelShellPrompt); }

  EditLine *El_ = nullptr;
  History *History_ = nullptr;
};
#endif

} // namespace

int main(int Argc, char **Argv) {
  std::vector<std::string> Args(Argv + 1, Argv + Argc);
  // Keys arrive one by one without echo while a command runs; lines are read
  // with line editing at the prompt on a terminal.
  host::TerminalMode Terminal(STDIN_FILENO);
  host::FdKeys Keys(STDIN_FILENO);
  zelshell::ShellIo Io;
  Io.Out = &std::cout;
  Io.Err = &std::cerr;
  Io.ReadLine = ReadLine;
  Io.ReadKey = [&Keys] { return static_cast<char16_t>(Keys.Poll()); };
  Io.CommandRunning = [&Terminal](bool Running) { Terminal.SetRaw(Running); };
#ifdef ZEL_LINE_EDITING
  // A person at the prompt: Ctrl-C at a command's key prompt ends the
  // command and brings the prompt back.
  std::optional<Interruptible> CommandCatching;
  if (Terminal.IsTerminal() && isatty(STDOUT_FILENO) != 0) {
    Io.CommandRunning = [&Terminal, &CommandCatching](bool Running) {
      Terminal.SetRaw(Running);
      gInterrupted = 0;
      if (Running) {
        CommandCatching.emplace();
      } else {
        CommandCatching.reset();
      }
    };
    Io.Interrupted = [] { return gInterrupted != 0; };
  }
#endif
  Io.EchoInput = !Terminal.IsTerminal();
  Io.Hints = Terminal.IsTerminal();
#ifdef ZEL_LINE_EDITING
  // Made only where it is used: a prompt on a terminal.
  std::unique_ptr<LineEditor> Editor;
  if (Terminal.IsTerminal() && isatty(STDOUT_FILENO) != 0) {
    Editor = std::make_unique<LineEditor>();
    if (Editor->Ready()) {
      Io.ReadLine = [&Editor](std::string &Line) {
        std::cout.flush();
        return Editor->Read(Line);
      };
      Io.ReadLineShowsPrompt = true;
    }
  }
#endif
  int Status = zelshell::RunZelShell(Args, Io);
  std::cout.flush();
  return Status;
}

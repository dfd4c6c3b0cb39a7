// What the log file of a ZelConfig run must hold, derived from what its
// console showed: the echo of the command line, then the console text
// without the console-only pieces (the line that names the log file first,
// the key prompts with their countdowns, the log file's own status lines),
// up to and including the closing line that names the file. Used by the fuzz
// targets and the fault sweep to check that console and log agree.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zelfuzz {

// The C library's memmem, reached past the sanitizer's wrapper of it. The
// wrapper hands every needle to libFuzzer as a word to put into inputs, so
// the checks' own searches would fill the fuzzer's dictionary with console
// texts, which are of no use in a variable's bytes; and std::string::find
// tries memcmp at every occurrence of the needle's first character, each
// of which libFuzzer records as a comparison of the input when it differs.
inline const char *FindBytes(const char *Hay, size_t HaySize, const char *Needle, size_t NeedleSize) {
  using Memmem = void *(*)(const void *, size_t, const void *, size_t);
  static const Memmem Search = [] {
    auto Next = reinterpret_cast<Memmem>(dlsym(RTLD_NEXT, "memmem"));
    return Next != nullptr ? Next : static_cast<Memmem>(memmem);
  }();
  return static_cast<const char *>(Search(Hay, HaySize, Needle, NeedleSize));
}

// Whether the Rest bytes at At begin with Text, compared byte by byte for
// the same reason.
inline bool BeginsWith(const char *At, size_t Rest, const std::string &Text) {
  if (Text.size() > Rest) {
    return false;
  }
  for (size_t I = 0; I < Text.size(); I++) {
    if (At[I] != Text[I]) {
      return false;
    }
  }
  return true;
}

// A needle for searching console text.
class Pattern {
public:
  explicit Pattern(std::string Text) : Text_(std::move(Text)) {}

  const std::string &Text() const { return Text_; }

  // Where the needle first occurs in Hay at or after From, or npos.
  size_t In(const std::string &Hay, size_t From = 0) const {
    if (From > Hay.size()) {
      return std::string::npos;
    }
    const char *At = FindBytes(Hay.data() + From, Hay.size() - From, Text_.data(), Text_.size());
    return At == nullptr ? std::string::npos : static_cast<size_t>(At - Hay.data());
  }

private:
  std::string Text_;
};

inline size_t Find(const std::string &Text, const std::string &Needle, size_t From = 0) {
  return Pattern(Needle).In(Text, From);
}

// Where Needle last occurs in Text, or npos.
inline size_t FindLast(const std::string &Text, const std::string &Needle) {
  size_t Last = std::string::npos;
  for (size_t At = Find(Text, Needle); At != std::string::npos; At = Find(Text, Needle, At + 1)) {
    Last = At;
  }
  return Last;
}

inline bool Contains(const std::string &Text, const std::string &Needle) {
  return Find(Text, Needle) != std::string::npos;
}

inline bool Contains(const std::string &Text, const char *Needle) {
  return FindBytes(Text.data(), Text.size(), Needle, std::strlen(Needle)) != nullptr;
}

// "\r\nCommand Line> " and each word followed by a blank, then "\r\n\r\n".
inline std::string EchoOf(const std::vector<std::string> &Argv) {
  std::string Echo = "\r\nCommand Line> ";
  for (const auto &W : Argv) {
    Echo += W + " ";
  }
  return Echo + "\r\n\r\n";
}

namespace detail {

// Removes every occurrence of Head followed by backspace-digit pairs and
// then Tail. Text is only copied when it holds Head: the checks run on every
// fuzzed input, and copying the whole console text for each pattern cost
// more than the search.
inline void DropPrompts(std::string &Text, const Pattern &Head, const std::string &Tail) {
  size_t Found = Head.In(Text);
  if (Found == std::string::npos) {
    return;
  }
  std::string Out;
  size_t At = 0;
  while (true) {
    if (Found == std::string::npos) {
      Out.append(Text, At, std::string::npos);
      Text = std::move(Out);
      return;
    }
    size_t End = Found + Head.Text().size();
    while (End + 1 < Text.size() && Text[End] == '\b' && Text[End + 1] >= '0' && Text[End + 1] <= '9') {
      End += 2;
    }
    if (Text.compare(End, Tail.size(), Tail) != 0) {
      // Not a whole prompt: keep it as it is.
      Out.append(Text, At, End - At);
      At = End;
    } else {
      Out.append(Text, At, Found - At);
      At = End + Tail.size();
    }
    Found = Head.In(Text, At);
  }
}

inline void DropAll(std::string &Text, const Pattern &Line) {
  const size_t N = Line.Text().size();
  size_t At = 0;
  while ((At = Line.In(Text, At)) != std::string::npos) {
    Text.erase(At, N);
    // The join may have formed a new occurrence that starts before At.
    At = At >= N ? At - N + 1 : 0;
  }
}

} // namespace detail

// The console-only status lines of the log file and of the log buffer.
inline const std::vector<Pattern> &LogStatusLines() {
  static const std::vector<Pattern> Lines = {
      Pattern("ERROR: Ptr to EFI_SHELL_PROTOCOL NULL ==> BUG\r\n"),
      Pattern("ERROR: Memory allocation error -> Log File not generated\r\n"),
      Pattern("ERROR: Log-File Memory allocation success but memory address NULL => BUG\r\n"),
      Pattern("WARNING: Log File not generated\r\n"),
      Pattern("ERROR: Log Filename generation error\r\n"),
      Pattern("ERROR: Log File Create error\r\n"),
      Pattern("ERROR: Log File Set Position error\r\n"),
      Pattern("WARNING: Log File -> Not generated\r\n"),
  };
  return Lines;
}

// The heads of the key prompts, which the log file does not hold: each is
// followed by its countdown (backspace-digit pairs) and Tail.
inline const Pattern &StopPromptHead() {
  static const Pattern Head("ACTION: Press <S> to Stop and any other key to Continue.....");
  return Head;
}
inline const Pattern &KeyPromptHead() {
  static const Pattern Head("\r\nACTION: Press any key to Continue....");
  return Head;
}

// The log a run must leave, from its console text and its log file name.
// Empty when the console does not show the closing line for that file.
inline std::string LogFromConsole(const std::string &Console, const std::string &Echo,
                                  const std::string &LogName) {
  std::string Text = Console;
  const std::string NameLine = "INFO: Log Filename -> " + LogName + "\r\n";
  if (Text.compare(0, NameLine.size(), NameLine) == 0) {
    Text.erase(0, NameLine.size());
  }
  const std::string Closing = "\r\nINFO: Log File -> " + LogName + "\r\n";
  size_t End = Find(Text, Closing);
  if (End == std::string::npos) {
    return std::string();
  }
  Text.erase(End + Closing.size());
  detail::DropPrompts(Text, StopPromptHead(), "\r\n");
  detail::DropPrompts(Text, KeyPromptHead(), "\r\n\r\n");
  for (const auto &Line : LogStatusLines()) {
    detail::DropAll(Text, Line);
  }
  return Echo + Text;
}

// The fixed pieces of a run's log for one command line and log file name.
struct LogShape {
  std::string LogName;
  std::string Echo;     // the echo of the command line
  std::string NameLine; // the console-only line that names the file first
  Pattern Closing;      // the closing line that names the file

  LogShape(const std::vector<std::string> &Argv, std::string Name)
      : LogName(std::move(Name)), Echo(EchoOf(Argv)), NameLine("INFO: Log Filename -> " + LogName + "\r\n"),
        Closing("\r\nINFO: Log File -> " + LogName + "\r\n") {}
};

// Whether Log is the log LogFromConsole derives from Console. Nearly every
// console holds no console-only piece between the line that names the file
// and the closing line: then the log is the echo and that stretch of the
// console as it stands, compared in place. Otherwise the log is derived in
// full.
inline bool LogMatchesConsole(const std::vector<uint8_t> &Log, const std::string &Console,
                              const LogShape &Shape) {
  const size_t Start =
      Console.compare(0, Shape.NameLine.size(), Shape.NameLine) == 0 ? Shape.NameLine.size() : 0;
  size_t End = Shape.Closing.In(Console, Start);
  if (End == std::string::npos) {
    return false;
  }
  End += Shape.Closing.Text().size();
  const char *Stretch = Console.data() + Start;
  const size_t Length = End - Start;
  auto Find = [&](const char *Needle, size_t Size, size_t At) {
    return FindBytes(Stretch + At, Length - At, Needle, Size);
  };
  // Both key prompts hold "ACTION: Press", and every status line begins
  // with "ERROR: " or "WARNING: ": a few searches of the stretch tell
  // whether it holds any of them, where one search per piece cost more.
  static const char kPromptHead[] = "ACTION: Press";
  bool Plain = Find(kPromptHead, sizeof(kPromptHead) - 1, 0) == nullptr;
  for (const char *Head : {"ERROR: ", "WARNING: "}) {
    const size_t Size = std::strlen(Head);
    for (const char *At = Find(Head, Size, 0); Plain && At != nullptr;
         At = Find(Head, Size, static_cast<size_t>(At - Stretch) + 1)) {
      const size_t Rest = Length - static_cast<size_t>(At - Stretch);
      for (const auto &Line : LogStatusLines()) {
        Plain = Plain && !BeginsWith(At, Rest, Line.Text());
      }
    }
  }
  if (!Plain) {
    const std::string Expected = LogFromConsole(Console, Shape.Echo, Shape.LogName);
    return !Expected.empty() && Log.size() == Expected.size() &&
           std::memcmp(Log.data(), Expected.data(), Expected.size()) == 0;
  }
  const size_t EchoSize = Shape.Echo.size();
  return Log.size() == EchoSize + Length && std::memcmp(Log.data(), Shape.Echo.data(), EchoSize) == 0 &&
         std::memcmp(Log.data() + EchoSize, Stretch, Length) == 0;
}

} // namespace zelfuzz

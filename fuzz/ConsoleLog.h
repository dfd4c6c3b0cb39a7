// What the log file of a ZelConfig run must hold, derived from what its
// console showed: the echo of the command line, then the console text
// without the console-only pieces (the line that names the log file first,
// the key prompts with their countdowns, the log file's own status lines),
// up to and including the closing line that names the file. Used by the fuzz
// targets and the fault sweep to check that console and log agree.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zelfuzz {

// A needle with its skip table (Horspool), for searching console text. Not
// std::string::find: find tries memcmp at every occurrence of the needle's
// first character (a blank, for most console lines), and under libFuzzer
// every memcmp that differs is also recorded as a comparison of the input,
// which made the checks cost more than the run they check. The needles that
// never change keep their table for the whole process.
class Pattern {
public:
  explicit Pattern(std::string Text) : Text_(std::move(Text)) {
    const size_t Last = Text_.empty() ? 0 : Text_.size() - 1;
    Shift_.fill(Text_.size());
    for (size_t I = 0; I < Last; I++) {
      Shift_[static_cast<uint8_t>(Text_[I])] = Last - I;
    }
  }

  const std::string &Text() const { return Text_; }

  // Where the needle first occurs in Hay at or after From, or npos.
  size_t In(const std::string &Hay, size_t From = 0) const {
    const size_t N = Text_.size();
    if (From > Hay.size() || Hay.size() - From < N) {
      return std::string::npos;
    }
    if (N == 0) {
      return From;
    }
    for (size_t At = From; At + N <= Hay.size(); At += Shift_[static_cast<uint8_t>(Hay[At + N - 1])]) {
      size_t I = N;
      while (I > 0 && Hay[At + I - 1] == Text_[I - 1]) {
        I--;
      }
      if (I == 0) {
        return At;
      }
    }
    return std::string::npos;
  }

private:
  std::string Text_;
  std::array<size_t, 256> Shift_{};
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
  static const Pattern StopPrompt("ACTION: Press <S> to Stop and any other key to Continue.....");
  static const Pattern KeyPrompt("\r\nACTION: Press any key to Continue....");
  detail::DropPrompts(Text, StopPrompt, "\r\n");
  detail::DropPrompts(Text, KeyPrompt, "\r\n\r\n");
  for (const auto &Line : LogStatusLines()) {
    detail::DropAll(Text, Line);
  }
  return Echo + Text;
}

} // namespace zelfuzz

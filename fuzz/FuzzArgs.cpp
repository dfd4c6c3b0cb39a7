// Fuzz target: ZelConfig on arbitrary argument lists, through the shell's
// dispatch, with virtual time and scripted keys.
//
// Input format (chosen so that seeds read like command lines):
//   ARGUMENTS [LF KEYS]
// Everything after the last LF is the key script: one character per prompt,
// '.' for no key; a leading '!' removes the request variable before the run
// (otherwise it holds a valid performed block). In ARGUMENTS, a blank or a
// NUL byte ends a word (two in a row give an empty word); the byte 0xFF and
// the two bytes after it give one UCS-2 character (little-endian), any other
// byte is the character of that code (0x80-0xFE: U+0080-U+00FE). The word
// "ZelConfig" is put in front as the command name.
//
// After each run: the platform invariants of the session, the result, the
// variable (unchanged, or holding a well-formed request when the run wrote
// it), no "BUG" message, a reset only after a successful write, no file but
// the log of a run that named one, and for command lines of short printable
// words the log file against the console.
#include <cstdint>
#include <string>
#include <vector>

#include "ConsoleLog.h"
#include "FuzzSession.h"

namespace {

std::vector<uint8_t> PerformedDiscoveryBlock() {
  // Task 0x01 performed: header, then the Feature Support Discovery record
  // with every field declared valid.
  std::vector<uint8_t> B = {
      0x50, 0x58, 0x4F, 0x24, 0x44, 0x00, 0x20, 0x00, 0x02, 0x00, 0x81, 0x00, 0x00, 0x00, 0x07, 0xE8, 0x05,
      0xA0, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x24,
      0x00, 0x00, 0xE8, 0x7E, 0xF8, 0x83, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x40, 0x00, 0x06, 0x04, 0x20, 0xE1, 0x01, 0x02, 0x03, 0x04, 0x3C, 0x00, 0x05, 0x10, 0x00};
  B[9] = static_cast<uint8_t>(0 - zelfuzz::Sum8(B));
  return B;
}

struct Decoded {
  std::vector<std::u16string> Argv;
  std::string Keys;
  bool RemoveVariable = false;
};

Decoded Decode(const uint8_t *Data, size_t Size) {
  Decoded Out;
  size_t ArgsEnd = Size;
  for (size_t I = Size; I > 0; I--) {
    if (Data[I - 1] == '\n') {
      ArgsEnd = I - 1;
      Out.Keys.assign(reinterpret_cast<const char *>(Data) + I, Size - I);
      break;
    }
  }
  if (!Out.Keys.empty() && Out.Keys[0] == '!') {
    Out.RemoveVariable = true;
    Out.Keys.erase(0, 1);
  }
  Out.Argv.push_back(u"ZelConfig");
  std::u16string Word;
  bool HaveWord = false;
  for (size_t I = 0; I < ArgsEnd; I++) {
    uint8_t B = Data[I];
    if (B == ' ' || B == 0) {
      Out.Argv.push_back(Word);
      Word.clear();
      HaveWord = false;
      continue;
    }
    HaveWord = true;
    if (B == 0xFF) {
      if (I + 2 >= ArgsEnd) {
        break;
      }
      char16_t C = static_cast<char16_t>(Data[I + 1] | (Data[I + 2] << 8));
      I += 2;
      if (C != 0) { // a shell argument cannot hold a NUL
        Word += C;
      }
      continue;
    }
    Word += static_cast<char16_t>(B);
  }
  if (HaveWord) {
    Out.Argv.push_back(Word);
  }
  return Out;
}

bool ShortPrintable(const std::vector<std::u16string> &Argv) {
  for (const auto &W : Argv) {
    if (W.size() > 64) {
      return false;
    }
    for (char16_t C : W) {
      if (C < 0x21 || C > 0x7E) {
        return false;
      }
    }
  }
  return true;
}

// A request as forming writes it: the sizes of the tasks, the signature of a
// request, Header Length 32, Version 2, Status 0xFF, bit 7 of Task clear,
// Total Length equal to the size, and a byte sum of 0.
bool WellFormedRequest(const std::vector<uint8_t> &B) {
  size_t N = B.size();
  if (N != 32 && N != 37 && N != 38 && N != 40 && N != 68) {
    return false;
  }
  return B[0] == 0x24 && B[1] == 0x4F && B[2] == 0x58 && B[3] == 0x50 &&
         static_cast<size_t>(B[4] | (B[5] << 8)) == N && B[6] == 0x20 && B[7] == 0x00 && B[8] == 0x02 &&
         (B[10] & 0x80) == 0 && B[11] == 0xFF && zelfuzz::Sum8(B) == 0;
}

std::string Describe(const Decoded &D, const std::string &Console) {
  std::string Text = "argv:";
  for (const auto &W : D.Argv) {
    Text += " [" + host::Utf16ToUtf8(W) + "]";
  }
  return Text + "\nkeys: [" + D.Keys + "]\n" + Console;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static const std::vector<uint8_t> Initial = PerformedDiscoveryBlock();
  zelfuzz::Session &S = zelfuzz::Session::Get();
  Decoded D = Decode(Data, Size);
  if (D.RemoveVariable) {
    S.DeleteVariable();
  } else {
    S.SetVariable(Initial);
  }
  host::RunOutcome Outcome = S.Run(D.Argv, D.Keys);
  const std::string Console = S.Console();
  auto Where = [&] { return Describe(D, Console); };

  unsigned Writes = S.Plat().CallCount(host::Service::SetVariable);
  auto After = S.Variable();
  if (Writes == 0) {
    if (D.RemoveVariable) {
      zelfuzz::Check(!After.has_value(), "the variable appeared without a write", Where);
    } else {
      zelfuzz::Check(After.has_value() && *After == Initial, "the variable changed without a write", Where);
    }
  } else {
    zelfuzz::Check(Writes == 1, "the variable was written more than once", Where);
    zelfuzz::Check(After.has_value() && WellFormedRequest(*After), "the run wrote a malformed request",
                   Where);
  }
  if (Outcome.Reset) {
    zelfuzz::Check(Writes == 1 && zelfuzz::Contains(Console, "ACTION: Issue system reset....\r\n"),
                   "the system was reset without an initiated task", Where);
  }
  // Broken internal assumptions are reported with "BUG"; no argument list
  // may cause one. The -z path is shown as typed, so a word that holds the
  // text itself is left out of this check.
  bool TypedBug = false;
  for (const auto &W : D.Argv) {
    TypedBug = TypedBug || host::Utf16ToUtf8(W).find("BUG") != std::string::npos;
  }
  zelfuzz::Check(TypedBug || !zelfuzz::Contains(Console, "BUG"), "an argument list raised a BUG message",
                 Where);

  // A file is made only for a run that named its log file, which the parser
  // allows only for a command line without any message.
  const auto &Files = S.Files();
  zelfuzz::Check(Files.size() <= 1, "more than one file was written", Where);
  zelfuzz::Check(Files.empty() || Console.rfind("INFO: Log Filename -> ", 0) == 0,
                 "a file was written by a run that named no log file", Where);

  if (ShortPrintable(D.Argv)) {
    if (Files.size() == 1 && !zelfuzz::Contains(Console, "WARNING: Log File may be corrupted")) {
      // The closing line on the console gives the file's name as the shell
      // knows it (with the -z directory).
      std::vector<std::string> Words;
      for (const auto &W : D.Argv) {
        Words.push_back(host::Utf16ToUtf8(W));
      }
      const std::string Marker = "\r\nINFO: Log File -> ";
      size_t At = zelfuzz::FindLast(Console, Marker);
      zelfuzz::Check(At != std::string::npos, "a log file was left but the console does not name it", Where);
      size_t NameEnd = zelfuzz::Find(Console, "\r\n", At + Marker.size());
      const std::string ShellName = Console.substr(At + Marker.size(), NameEnd - At - Marker.size());
      const std::string Expected = zelfuzz::LogFromConsole(Console, zelfuzz::EchoOf(Words), ShellName);
      const std::string &LogKey = Files.begin()->first;
      const std::vector<uint8_t> &Log = Files.begin()->second;
      zelfuzz::Check(!Expected.empty() && zelfuzz::SameBytes(Log, Expected),
                     "the log file differs from the console", [&] {
                       return Where() + "\n--- log file " + LogKey + " ---\n" +
                              std::string(Log.begin(), Log.end());
                     });
    }
  }
  return 0;
}

#include "backends/NvramFileVariables.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Text.h"

namespace host {

namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') {
    return C - '0';
  }
  if (C >= 'a' && C <= 'f') {
    return C - 'a' + 10;
  }
  if (C >= 'A' && C <= 'F') {
    return C - 'A' + 10;
  }
  return -1;
}

// Text as bytes when it is nothing but pairs of hexadecimal digits: no sign,
// no prefix, no blank, and no digit on its own.
bool HexBytes(const std::string &Text, std::vector<uint8_t> *Bytes) {
  Bytes->clear();
  if (Text.size() % 2 != 0) {
    return false;
  }
  for (size_t I = 0; I < Text.size(); I += 2) {
    int High = HexDigit(Text[I]);
    int Low = HexDigit(Text[I + 1]);
    if (High < 0 || Low < 0) {
      return false;
    }
    Bytes->push_back(static_cast<uint8_t>(High << 4 | Low));
  }
  return true;
}

// The attributes: one to eight hexadecimal digits.
bool HexWord(const std::string &Text, uint32_t *Value) {
  *Value = 0;
  for (char C : Text) {
    int Digit = HexDigit(C);
    if (Digit < 0) {
      return false;
    }
    *Value = *Value << 4 | static_cast<uint32_t>(Digit);
  }
  return !Text.empty() && Text.size() <= 8;
}

} // namespace

bool NvramFileVariables::Load(std::string *Error) {
  // The store is opened without following a link and read only when it is
  // a regular file: zel-shell may run as root on a path in another user's
  // directory.
  int Fd = ::open(Path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (Fd < 0) {
    if (errno == ENOENT) {
      return true; // a new store
    }
    *Error = "cannot read " + Path_ + ": " + std::strerror(errno);
    return false;
  }
  struct stat Info {};
  std::string Text;
  bool Regular = ::fstat(Fd, &Info) == 0 && S_ISREG(Info.st_mode);
  char Chunk[4096];
  ssize_t Got = 0;
  while (Regular && (Got = ::read(Fd, Chunk, sizeof(Chunk))) > 0) {
    Text.append(Chunk, static_cast<size_t>(Got));
  }
  int ReadErrno = errno;
  ::close(Fd);
  if (!Regular) {
    *Error = "cannot read " + Path_ + ": not a regular file";
    return false;
  }
  if (Got < 0) {
    *Error = "cannot read " + Path_ + ": " + std::strerror(ReadErrno);
    return false;
  }
  std::istringstream In(Text);
  std::string Line;
  unsigned LineNo = 0;
  // A line that is not exactly NAME GUID-BYTES ATTRIBUTES [DATA] is refused
  // with its number, and so the whole store: a store loaded in part would be
  // written back without the lines it skipped.
  auto Refuse = [&](const char *What) {
    *Error = Path_ + ":" + std::to_string(LineNo) + ": " + What;
    return false;
  };
  while (std::getline(In, Line)) {
    LineNo++;
    if (Line.empty() || Line[0] == '#') {
      continue;
    }
    std::istringstream Fields(Line);
    std::string Name, GuidText, AttributesText, Hex, Extra;
    uint32_t Attributes = 0;
    if (!(Fields >> Name >> GuidText >> AttributesText) || !HexWord(AttributesText, &Attributes)) {
      return Refuse("malformed variable line");
    }
    Fields >> Hex;
    if (Fields >> Extra) {
      return Refuse("malformed variable line");
    }
    std::vector<uint8_t> GuidBytes;
    std::array<uint8_t, 16> GuidRaw{};
    if (GuidText.size() != GuidRaw.size() * 2 || !HexBytes(GuidText, &GuidBytes)) {
      return Refuse("malformed GUID");
    }
    std::copy(GuidBytes.begin(), GuidBytes.end(), GuidRaw.begin());
    std::vector<uint8_t> Data;
    if (Hex.size() % 2 != 0) {
      return Refuse("odd number of hex digits");
    }
    if (!HexBytes(Hex, &Data)) {
      return Refuse("data that is not hexadecimal digits");
    }
    Variables_[{Utf8ToUtf16(Name), GuidRaw}] = Variable{Attributes, Data};
  }
  return true;
}

bool NvramFileVariables::Flush(std::string *Error) {
  std::ostringstream Out;
  Out << "# zel-shell variable store: NAME GUID-BYTES ATTRIBUTES DATA (hex)\n";
  char Byte[16];
  for (const auto &Entry : Variables_) {
    if ((Entry.second.Attributes & EFI_VARIABLE_NON_VOLATILE) == 0) {
      continue;
    }
    Out << Utf16ToUtf8(Entry.first.first) << ' ';
    for (uint8_t B : Entry.first.second) {
      std::snprintf(Byte, sizeof(Byte), "%02x", B);
      Out << Byte;
    }
    std::snprintf(Byte, sizeof(Byte), " %x ", Entry.second.Attributes);
    Out << Byte;
    for (uint8_t B : Entry.second.Data) {
      std::snprintf(Byte, sizeof(Byte), "%02x", B);
      Out << Byte;
    }
    Out << '\n';
  }
  return WriteByRename(Out.str(), Error);
}

// The new store is written whole to a new file beside it (O_EXCL, no link
// followed) and renamed over the old one: a planted link under either name
// is replaced, never written through, and a failed write keeps the old store.
bool NvramFileVariables::WriteByRename(const std::string &Text, std::string *Error) {
  const std::string Temporary = Path_ + ".new-" + std::to_string(::getpid());
  auto Fail = [&](const char *What) {
    *Error = "cannot write " + Path_ + ": " + What;
    return false;
  };
  int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
  if (Fd < 0) {
    return Fail(std::strerror(errno));
  }
  size_t Done = 0;
  while (Done < Text.size()) {
    ssize_t Put = ::write(Fd, Text.data() + Done, Text.size() - Done);
    if (Put <= 0) {
      int Why = Put < 0 ? errno : ENOSPC;
      ::close(Fd);
      ::unlink(Temporary.c_str());
      return Fail(std::strerror(Why));
    }
    Done += static_cast<size_t>(Put);
  }
  if (::close(Fd) != 0 || ::rename(Temporary.c_str(), Path_.c_str()) != 0) {
    int Why = errno;
    ::unlink(Temporary.c_str());
    return Fail(std::strerror(Why));
  }
  return true;
}

} // namespace host

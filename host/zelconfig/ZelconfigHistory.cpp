/*
 * Keeps the request history as lines of text and answers from it who wrote a block. Append formats
 * an entry with HistoryEntry::Line and writes it under an exclusive lock, moving a full file aside
 * first. Read takes the older generation and then the current file, with HistoryEntry::Parse
 * judging each line, and FindRequest searches the result from the back, so it depends on that
 * order. HistoryValue keeps blanks and '=' out of the values, which the splitting in Parse relies
 * on.
 */
#include "zelconfig/ZelconfigHistory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

namespace zelconfig {

namespace {

constexpr size_t kValueLength = 64;
constexpr size_t kLineLength = 1024; // a longer line is no line this file wrote

struct Member {
  const char *Name;
  std::string HistoryEntry::*Text;
};
// Line and Parse both walk this table, so a field added here is written and read back. Its order
// is the order in the line, except that time goes in front of uid.
constexpr Member kMembers[] = {
    {"time", &HistoryEntry::Time},     {"sudo_user", &HistoryEntry::SudoUser}, {"boot", &HistoryEntry::Boot},
    {"task", &HistoryEntry::Task},     {"info", &HistoryEntry::Info},          {"data", &HistoryEntry::Data},
    {"digest", &HistoryEntry::Digest},
};

// The file open for appending, checked to be the writer's own regular file
// with one link (no link planted in its place, no hard link to another file).
int OpenChecked(const std::string &Path, int Flags, std::string *Why) {
  // O_NONBLOCK keeps the open from hanging on a FIFO at this path. The checks that follow use the
  // descriptor, not the path, so they judge the very file that was opened.
  int Fd = ::open(Path.c_str(), Flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (Fd < 0) {
    *Why = std::strerror(errno);
    return -1;
  }
  struct stat Info {};
  if (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode) || Info.st_uid != ::geteuid() || Info.st_nlink != 1 ||
      (Info.st_mode & 077) != 0) {
    *Why = "not a regular file of its own, readable by its owner only, with one link";
    ::close(Fd);
    return -1;
  }
  return Fd;
}

// True while Path still names the open file. Device and inode identify it, and lstat keeps a link
// at Path from passing as its target.
bool SameFile(int Fd, const std::string &Path) {
  struct stat Open {
  }, Named{};
  return ::fstat(Fd, &Open) == 0 && ::lstat(Path.c_str(), &Named) == 0 && Open.st_dev == Named.st_dev &&
         Open.st_ino == Named.st_ino;
}

bool ReadOne(const std::string &Path, std::vector<HistoryEntry> *Entries, std::string *Why) {
  struct stat Named {};
  // Only ENOENT means an empty history; after another lstat error OpenChecked tries the file and
  // gives the reason.
  if (::lstat(Path.c_str(), &Named) != 0 && errno == ENOENT) {
    return true; // no history yet
  }
  int Fd = OpenChecked(Path, O_RDONLY, Why);
  if (Fd < 0) {
    *Why = Path + ": " + *Why;
    return false;
  }
  ::flock(Fd, LOCK_SH);
  std::string Text;
  char Buffer[4096];
  ssize_t Got = 0;
  while ((Got = ::read(Fd, Buffer, sizeof(Buffer))) > 0 && Text.size() < 4 * kHistoryBound) {
    Text.append(Buffer, static_cast<size_t>(Got));
  }
  ::close(Fd);
  std::istringstream Lines(Text);
  std::string Line;
  while (std::getline(Lines, Line)) {
    // A line that does not parse is skipped, so one damaged line does not hide the others.
    if (std::optional<HistoryEntry> E = HistoryEntry::Parse(Line)) {
      Entries->push_back(*E);
    }
  }
  return true;
}

} // namespace

std::string HistoryValue(const std::string &Text) {
  std::string Out;
  for (char C : Text.substr(0, kValueLength)) {
    bool Kept = (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') ||
                std::strchr("._-:@", C) != nullptr;
    // strchr also finds the NUL that ends its set, so a NUL byte needs its own test. As an
    // example, "ops team=1" becomes "ops?team?1".
    Out += Kept && C != '\0' ? C : '?';
  }
  return Out.empty() ? "-" : Out;
}

std::string HistoryEntry::Line() const {
  std::string Out = "v1 time=" + HistoryValue(Time) + " uid=" + std::to_string(Uid);
  for (const Member &M : kMembers) {
    if (M.Text != &HistoryEntry::Time) {
      Out += std::string(" ") + M.Name + "=" + HistoryValue(this->*M.Text);
    }
  }
  return Out + "\n";
}

std::optional<HistoryEntry> HistoryEntry::Parse(const std::string &Line) {
  if (Line.size() > kLineLength || Line.compare(0, 3, "v1 ") != 0) {
    return std::nullopt;
  }
  HistoryEntry E;
  std::istringstream Words(Line.substr(3));
  std::string Word;
  std::set<std::string> Seen;
  while (Words >> Word) {
    size_t Eq = Word.find('=');
    std::string Name = Word.substr(0, Eq);
    std::string Value = Eq == std::string::npos ? "" : Word.substr(Eq + 1);
    // A word without '=' or a repeated name spoils the whole line, while an unknown name is
    // accepted and ignored.
    if (Eq == std::string::npos || !Seen.insert(Name).second) {
      return std::nullopt;
    }
    if (Name == "uid") {
      E.Uid = static_cast<unsigned>(std::strtoul(Value.c_str(), nullptr, 10));
      continue;
    }
    for (const Member &M : kMembers) {
      if (Name == M.Name) {
        E.*M.Text = Value;
      }
    }
  }
  // These three date an entry and let it be matched; the other fields may be absent.
  if (E.Time.empty() || E.Task.empty() || E.Digest.empty()) {
    return std::nullopt;
  }
  return E;
}

bool HistoryFile::Append(const HistoryEntry &Entry, std::string *Why) const {
  const std::string Line = Entry.Line();
  auto WriteCall =
      Write ? Write : [](int Fd, const void *Data, size_t Size) { return ::write(Fd, Data, Size); };
  // A writer that finds the file renamed by another's rotation (after it
  // opened it, before it held the lock) opens the new one.
  for (int Attempt = 0; Attempt < 8; Attempt++) {
    int Fd = OpenChecked(Path, O_WRONLY | O_APPEND | O_CREAT, Why);
    if (Fd < 0) {
      return false;
    }
    while (::flock(Fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        *Why = std::string("cannot lock: ") + std::strerror(errno);
        ::close(Fd);
        return false;
      }
    }
    if (!SameFile(Fd, Path)) {
      ::close(Fd);
      continue;
    }
    struct stat Info {};
    ::fstat(Fd, &Info);
    size_t Size = static_cast<size_t>(Info.st_size);
    // An empty file takes the line whatever its length, or a line longer than Bound would rotate
    // again on each attempt. With Bound 65536, a 300-byte line still fits at Size 65236 and
    // rotates at 65237.
    if (Size > 0 && Size + Line.size() > Bound) {
      std::string Older = Path + ".1";
      // Renamed while the lock is held, replacing an earlier .1. A writer waiting on this lock
      // then fails SameFile and opens the path again.
      bool Rotated = ::rename(Path.c_str(), Older.c_str()) == 0;
      // Saved now because close may change errno.
      int Errno = errno;
      ::close(Fd);
      if (!Rotated) {
        *Why = std::string("cannot rotate to ") + Older + ": " + std::strerror(Errno);
        return false;
      }
      // The next attempt creates the new file through O_CREAT.
      continue;
    }
    size_t Done = 0;
    int Errno = 0;
    while (Done < Line.size()) {
      ssize_t Put = WriteCall(Fd, Line.data() + Done, Line.size() - Done);
      if (Put < 0 && errno == EINTR) {
        continue;
      }
      // A write of 0 bytes makes no progress, so it ends the loop as EIO instead of spinning.
      if (Put <= 0) {
        Errno = Put < 0 ? errno : EIO;
        break;
      }
      Done += static_cast<size_t>(Put);
    }
    // A line that cannot be flushed to disk counts as not written and is taken back like a partial
    // one.
    if (Errno == 0 && ::fsync(Fd) != 0) {
      Errno = errno;
    }
    if (Errno != 0) {
      // Only whole lines: what part of the line got in is taken back.
      if (::ftruncate(Fd, static_cast<off_t>(Size)) != 0) {
        Errno = Errno == 0 ? errno : Errno;
      }
      *Why = std::strerror(Errno);
    }
    ::close(Fd);
    return Errno == 0;
  }
  *Why = "the file kept being replaced while it was written";
  return false;
}

bool HistoryFile::Read(std::vector<HistoryEntry> *Entries, std::string *Why) const {
  return ReadOne(Path + ".1", Entries, Why) && ReadOne(Path, Entries, Why);
}

std::optional<zelrender::RequestHistory> FindRequest(const std::vector<HistoryEntry> &Entries,
                                                     const std::string &Digest, const std::string &Task,
                                                     bool Pending, const std::string &Boot) {
  size_t Found = Entries.size();
  // The test comes before the decrement, so the body sees the last index down to 0, and an empty
  // list is never entered.
  for (size_t I = Entries.size(); I-- > 0;) {
    // A pending block matches by digest alone. Otherwise either match will do, and the newest
    // entry with one wins.
    if (Entries[I].Digest == Digest || (!Pending && Entries[I].Task == Task)) {
      Found = I;
      break;
    }
  }
  if (Found == Entries.size()) {
    return std::nullopt;
  }
  const HistoryEntry &E = Entries[Found];
  zelrender::RequestHistory H;
  H.Written = E.Time;
  H.Uid = E.Uid;
  H.SudoUser = E.SudoUser != "-" ? std::optional<std::string>(E.SudoUser) : std::nullopt;
  H.Boot = E.Boot;
  H.Pending = Pending;
  H.Note = (Pending ? "request written " : "requested ") + E.Time + " by uid " + std::to_string(E.Uid) +
           (H.SudoUser ? " (sudo from " + *H.SudoUser + ")" : "");
  if (!Pending) {
    return H;
  }
  // The boots the history knows of since: those of later entries, and this one.
  std::set<std::string> Later;
  // A set counts each boot once: an entry from boot A, later ones from B, B and C, and a current
  // boot C give 2. Boots in which no request was written stay unseen, unless it is the current
  // one.
  for (size_t I = Found + 1; I < Entries.size(); I++) {
    if (Entries[I].Boot != E.Boot) {
      Later.insert(Entries[I].Boot);
    }
  }
  if (!Boot.empty() && Boot != E.Boot) {
    Later.insert(Boot);
  }
  H.BootsSince = static_cast<unsigned>(Later.size());
  if (!Later.empty()) {
    H.Note += "; written in boot " + E.Boot + ", " + std::to_string(Later.size()) +
              (Later.size() == 1 ? " boot ago" : " boots ago") + ": the firmware has not acted on it";
  }
  return H;
}

std::string ReadBootId(const std::string &Path) {
  std::ifstream In(Path);
  std::string Line;
  std::getline(In, Line);
  // Passed through HistoryValue as the stored boot ids are, so that the two compare equal.
  return Line.empty() || Line == "-" ? "" : HistoryValue(Line);
}

std::string HistoryTime() {
  std::time_t Now = std::time(nullptr);
  struct tm Utc {};
  gmtime_r(&Now, &Utc);
  char Text[32];
  std::strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Utc);
  return Text;
}

} // namespace zelconfig

/*
 * Keeps the history of written requests and reads it back. The options and the environment first
 * settle which history file and boot id file apply; writing, looking up and printing all go
 * through that one choice, so they agree on the file. A recorded entry holds the digest of the
 * block and the task in hexadecimal, and the lookup for a status run computes both again from the
 * stored variable. RequestRecord sees to it that a run adds its entry at most once.
 */
#include "zelconfig/ZelconfigRequests.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends/EfivarfsFormat.h"
#include "zelconfig/Sha256.h"
#include "zelconfig/ZelconfigHistory.h"
#include "zelconfig/ZelconfigSelf.h"

namespace zelconfig {

namespace {

// The default directory is taken as efivarfs without asking the system. A directory given by the
// operator is put to the caller's test if there is one, else to statfs; a failing statfs counts as
// not efivarfs.
bool OnEfivarfs(const Options &O, const Environment &Env) {
  if (!O.EfivarsGiven) {
    return true;
  }
  if (Env.IsEfivarfs) {
    return Env.IsEfivarfs(O.Efivars);
  }
  struct statfs Info {};
  return statfs(O.Efivars.c_str(), &Info) == 0 && static_cast<long>(Info.f_type) == host::kEfivarfsMagic;
}

// /var/lib/zelconfig, root's and closed to others; made when missing.
bool SystemDirectory(const std::string &Dir, std::string *Why) {
  // A directory that already exists is no failure here; the checks below decide whether it can be
  // used.
  if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *Why = Dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat Info {};
  // lstat does not follow a symbolic link, so a link to a directory is refused too. The mask 022
  // picks the write bits of group and others: mode 0755 passes, 0775 leaves 020 and is refused.
  if (::lstat(Dir.c_str(), &Info) != 0 || !S_ISDIR(Info.st_mode) || Info.st_uid != ::geteuid() ||
      (Info.st_mode & 022) != 0) {
    *Why = Dir + ": not a directory of root's that only root may write";
    return false;
  }
  return true;
}

// The first match wins, and a flag that is the last word has no value and gives the empty string.
// In the words -t 19 -p 2, asking for -p matches at index 2 and returns 2.
std::string ParameterOf(const Options &O, const char *Flag) {
  for (size_t I = 0; I + 1 < O.Command.size(); I++) {
    if (O.Command[I] == Flag) {
      return O.Command[I + 1];
    }
  }
  return "";
}

} // namespace

HistoryPlace HistoryPlaceOf(const Options &O, const Environment &Env) {
  HistoryPlace P;
  P.System = OnEfivarfs(O, Env);
  if (P.System) {
    P.Path = std::string(kHistoryDirectory) + "/" + kHistoryFile;
    P.BootIdPath = kBootIdFile;
  } else {
    P.Path = O.Efivars + "/" + kPlainHistoryFile;
    std::string Own = O.Efivars + "/" + kPlainBootIdFile;
    struct stat Info {};
    // Only a regular file beside the variables replaces the system's boot id; a missing file or a
    // symbolic link falls back to it.
    P.BootIdPath = ::lstat(Own.c_str(), &Info) == 0 && S_ISREG(Info.st_mode) ? Own : kBootIdFile;
  }
  // Paths named by the environment win over both cases above, but System keeps its value, which is
  // why RecordRequest looks at HistoryPath again before it makes the directory.
  P.Path = Env.HistoryPath.empty() ? P.Path : Env.HistoryPath;
  P.BootIdPath = Env.BootIdPath.empty() ? P.BootIdPath : Env.BootIdPath;
  return P;
}

bool RecordRequest(const Options &O, const Environment &Env, unsigned Task, const std::vector<uint8_t> &Block,
                   std::ostream &Err) {
  HistoryPlace Place = HistoryPlaceOf(O, Env);
  std::string Why;
  HistoryFile File{Place.Path, kHistoryBound, Env.HistoryWrite};
  const char *SudoUser = std::getenv("SUDO_USER");
  HistoryEntry E;
  E.Time = HistoryTime();
  E.Uid = static_cast<unsigned>(::getuid());
  E.SudoUser = SudoUser != nullptr ? SudoUser : "";
  E.Boot = ReadBootId(Place.BootIdPath);
  E.Task = zelrender::TaskHex(Task);
  E.Info = ParameterOf(O, "-p");
  E.Data = ParameterOf(O, "-e");
  E.Digest = Sha256Hex(Block);
  // The system's history lives in /var/lib/zelconfig (a test's own file
  // stands in for it where the test names one).
  bool Directory = !Place.System || !Env.HistoryPath.empty() || SystemDirectory(kHistoryDirectory, &Why);
  // Append is not tried when the directory was refused, so Why still holds the directory's reason
  // for the message below.
  bool Kept = Directory && File.Append(E, &Why);
  if (!Kept) {
    Err << kSelf << "the request was written, but the request history " << Place.Path
        << " could not be written: " << Why << "\n";
  }
  return Kept;
}

void RequestRecord::Write() {
  // Run_ refers to the live model, so each call sees what has been reported by then. RunPhases
  // calls this both before a reboot and before rendering; Done_ is set ahead of the attempt, so a
  // failed one is neither repeated nor reported twice.
  if (Command_.Task && !Done_ && Run_.Written.value_or(false) && Run_.Request) {
    Done_ = true;
    Kept_ = RecordRequest(O_, Env_, Command_.TaskNumber, *Run_.Request, Err_);
  }
}

void LookUpRequest(const Options &O, const Environment &Env, host::VariableStore &Variables,
                   zelrender::Model &Run) {
  std::optional<bool> Pending = zelrender::Pending(Run);
  if (!Pending || !Run.Head || !Run.Head->TaskNumber) {
    return;
  }
  HistoryPlace Place = HistoryPlaceOf(O, Env);
  HistoryFile File{Place.Path, kHistoryBound, nullptr};
  std::vector<HistoryEntry> Entries;
  std::string Why;
  // A missing or unreadable history is no error for a status run: Run.History stays as it was.
  if (::access(Place.Path.c_str(), R_OK) != 0 || !File.Read(&Entries, &Why)) {
    return;
  }
  std::optional<host::Variable> Stored = Variables.Find(mZelVariableName, gOobVbhTpmDataGuid);
  // This is the same hash that RecordRequest keeps as the entry's Digest; changing one without the
  // other would stop stored blocks from matching their entries.
  std::string Digest = Stored ? Sha256Hex(Stored->Data) : "";
  Run.History = FindRequest(Entries, Digest, zelrender::TaskHex(*Run.Head->TaskNumber), *Pending,
                            ReadBootId(Place.BootIdPath));
}

int PrintHistory(const Options &O, const Environment &Env, std::ostream &Out, std::ostream &Err) {
  HistoryPlace Place = HistoryPlaceOf(O, Env);
  HistoryFile File{Place.Path, kHistoryBound, nullptr};
  std::vector<HistoryEntry> Entries;
  std::string Why;
  // The whole file is read before the first line is printed, so a failed read leaves Out
  // untouched.
  if (!File.Read(&Entries, &Why)) {
    Err << kSelf << "the request history cannot be read: " << Why << "\n";
    return kExitEnvironment;
  }
  for (const HistoryEntry &E : Entries) {
    Out << E.Line();
  }
  return 0;
}

} // namespace zelconfig

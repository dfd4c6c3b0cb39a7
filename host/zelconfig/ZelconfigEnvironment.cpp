#include "zelconfig/ZelconfigEnvironment.h"

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>

#include "backends/EfivarfsFormat.h"
#include "zelconfig/ZelconfigExit.h"
#include "zelconfig/ZelconfigSelf.h"

namespace fs = std::filesystem;

namespace zelconfig {

namespace {

constexpr const char *kEfivarsMount = "/sys/firmware/efi/efivars";

bool MountedEfivarfs(const std::string &Dir) {
  struct statfs Info {};
  return statfs(Dir.c_str(), &Info) == 0 && static_cast<long>(Info.f_type) == host::kEfivarfsMagic;
}

// Who runs zelconfig: the tests say, else the effective user.
unsigned CallerUid(const Environment &Env) {
  return Env.Uid ? Env.Uid() : static_cast<unsigned>(geteuid());
}

// A plain --efivars directory (not efivarfs) of the user's own, closed to
// other writers: its owner may write its variables without root.
bool OwnPlainDirectory(const Options &O, const Environment &Env, unsigned Uid) {
  struct stat Info {};
  auto IsEfivarfs = Env.IsEfivarfs ? Env.IsEfivarfs : MountedEfivarfs;
  return O.EfivarsGiven && !IsEfivarfs(O.Efivars) && ::stat(O.Efivars.c_str(), &Info) == 0 &&
         S_ISDIR(Info.st_mode) && Info.st_uid == Uid && (Info.st_mode & 022) == 0;
}

// The environment errors: one clear line each, before anything is touched.
bool CheckEnvironment(const Options &O, const Environment &Env, std::ostream &Err) {
  std::error_code Ec;
  if (O.EfivarsGiven) {
    if (!fs::is_directory(O.Efivars, Ec)) {
      Err << kSelf << "--efivars " << O.Efivars << ": no such directory\n";
      return false;
    }
  } else {
    if (!fs::is_directory(Env.SysRoot + "/sys/firmware/efi", Ec)) {
      Err << kSelf << "this system was not booted with UEFI (there is no /sys/firmware/efi)\n";
      return false;
    }
    auto IsEfivarfs = Env.IsEfivarfs ? Env.IsEfivarfs : MountedEfivarfs;
    if (!IsEfivarfs(Env.SysRoot + kEfivarsMount)) {
      Err << kSelf << "efivarfs is not mounted on " << kEfivarsMount
          << "; mount it with: mount -t efivarfs efivarfs " << kEfivarsMount << "\n";
      return false;
    }
  }
  const unsigned Uid = CallerUid(Env);
  for (size_t I = 0; I < O.Command.size(); I++) {
    if (O.Command[I] == "-z" || O.Command[I] == "-Z") {
      I++; // a directory, whatever it is called
    } else if (IsTaskWord(O.Command[I]) && Uid != 0 && !OwnPlainDirectory(O, Env, Uid)) {
      Err << kSelf << "-t writes the request variable and needs root (try: sudo zelconfig ...)\n";
      return false;
    }
  }
  return true;
}

} // namespace

int PrepareEnvironment(const CommandLine &Line, const Environment &Env, WriterLock *Lock, std::ostream &Err) {
  // A command line that reads or writes nothing (-h, or one the parser
  // refuses) runs anywhere: on a build box, in a container, under BIOS.
  if ((Line.Command.Status || Line.Command.Task) && !CheckEnvironment(Line.O, Env, Err)) {
    return kExitEnvironment;
  }
  // -t: one writer at a time. Held from here, before the variable is first
  // read, to the run's end.
  return Line.Command.Task ? Lock->Take(Line.O, CallerUid(Env), Err) : 0;
}

} // namespace zelconfig

// Fuzz target: "ZelConfig -s" or "ZelConfig -s -a" with the request
// variable read through the efivarfs back end, on arbitrary contents of the
// variable's file, 0 to 4204 bytes: whatever root or a buggy firmware may
// have left there, the 4 attribute bytes included. The input's first byte
// chooses the command line (its lowest bit set: -s -a), so that each input
// is one whole run; the rest is the file. The back end's system calls are served from memory: the file is
// opened and read as on an efivarfs mount, and any call that could change
// it (a write, a truncation, an unlink, setting the flags, an open for
// writing) is counted.
//
// The run must pass the checks of every status run; besides, no call may
// change the file, every descriptor opened is closed, and a file shorter
// than the attribute bytes is reported as unreadable, in a note.
#include <fcntl.h>
#include <linux/fs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ReadTailGuard.h"
#include "StatusRun.h"
#include "backends/EfivarfsFormat.h"
#include "backends/EfivarfsVariables.h"

namespace {

// Up to 4200 bytes of data, as for the status target, after the attributes.
constexpr size_t kMaxInput = 4200 + 4;
constexpr int kFileDescriptor = 7;
constexpr int kDirectoryDescriptor = 6;

// The variable's file as the back end's system calls see it.
struct MemoryEfivarfs {
  std::string Path;             // the request variable's file name in the directory
  std::vector<uint8_t> Content; // what it holds
  size_t Position = 0;
  int OpenCount = 0; // descriptors open now
  int Changes = 0;   // calls that could change the file
  std::vector<std::string> Notes;

  host::EfivarfsCalls Calls() {
    host::EfivarfsCalls C;
    C.OpenDirectory = [](const char *) { return kDirectoryDescriptor; };
    C.Stat = [this](int Dir, const char *Name, struct stat *Info, int) {
      if ((Dir == kDirectoryDescriptor && Path != Name) ||
          (Dir != kDirectoryDescriptor && Dir != kFileDescriptor)) {
        errno = ENOENT;
        return -1;
      }
      *Info = {};
      Info->st_mode = S_IFREG | 0644;
      Info->st_size = static_cast<off_t>(Content.size());
      return 0;
    };
    C.Open = [this](int, const char *Name, int Flags, mode_t) {
      if ((Flags & O_ACCMODE) != O_RDONLY || (Flags & (O_CREAT | O_TRUNC)) != 0) {
        Changes++;
        errno = EACCES;
        return -1;
      }
      if (Path != Name) {
        errno = ENOENT;
        return -1;
      }
      OpenCount++;
      Position = 0;
      return kFileDescriptor;
    };
    C.Read = [this](int Fd, void *Buffer, size_t Count) -> ssize_t {
      if (Fd != kFileDescriptor || OpenCount == 0) {
        errno = EBADF;
        return -1;
      }
      size_t Got = std::min(Count, Content.size() - Position);
      if (Got != 0) {
        std::memcpy(Buffer, Content.data() + Position, Got);
      }
      Position += Got;
      return static_cast<ssize_t>(Got);
    };
    C.Write = [this](int, const void *, size_t) -> ssize_t {
      Changes++;
      errno = EACCES;
      return -1;
    };
    C.Ioctl = [this](int, unsigned long Request, int *Flags) {
      if (Request == FS_IOC_GETFLAGS) {
        *Flags = FS_IMMUTABLE_FL;
        return 0;
      }
      Changes++;
      errno = EPERM;
      return -1;
    };
    C.IsEfivarfs = [](int) { return 1; };
    C.Rename = [this](int, const char *, const char *) {
      Changes++;
      errno = EACCES;
      return -1;
    };
    C.Unlink = [this](int, const char *) {
      Changes++;
      errno = EACCES;
      return -1;
    };
    C.Close = [this](int Fd) {
      if (Fd == kDirectoryDescriptor) {
        return 0;
      }
      if (Fd != kFileDescriptor || OpenCount == 0) {
        errno = EBADF;
        return -1;
      }
      OpenCount--;
      return 0;
    };
    return C;
  }
};

MemoryEfivarfs &File() {
  static MemoryEfivarfs *Instance = [] {
    auto *Fs = new MemoryEfivarfs(); // lives until the process ends
    auto Store = std::make_unique<host::EfivarfsVariables>("/sys/firmware/efi/efivars", Fs->Calls());
    Fs->Path = host::EfivarfsFileName(u"OobVbhTpmData", gOobVbhTpmDataGuid);
    Store->Note = [Fs](const std::string &Line) { Fs->Notes.push_back(Line); };
    zelfuzz::Session::Get().Plat().UseVariables(std::move(Store));
    return Fs;
  }();
  return *Instance;
}

// GetVariable's answer for a file of Size bytes into the driver's 4096-byte
// buffer: the attribute bytes are not data; a file too short to hold them
// holds no variable.
zelfuzz::ExpectedRead ReadOf(size_t Size) {
  if (Size < 4) {
    return {EFI_DEVICE_ERROR};
  }
  size_t Data = Size - 4;
  return Data > ZEL_MAX_DATA_SIZE_PER_STORAGE ? zelfuzz::ExpectedRead{EFI_BUFFER_TOO_SMALL}
                                              : zelfuzz::ExpectedRead{EFI_SUCCESS, Data};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const zelfuzz::StatusInput In = zelfuzz::StatusInput::Of(Data, Size);
  if (In.Size > kMaxInput) {
    return 0;
  }
  MemoryEfivarfs &Fs = File();
  zelfuzz::Session &S = zelfuzz::Session::Get();
  static const bool Guarded = (zelfuzz::ReadTailGuard::Install(S.Plat()), true);
  (void)Guarded;
  const zelfuzz::InputName Input{In.Size, "-byte efivarfs file"};
  auto Named = [&] { return Input.Text(); };
  Fs.Content.assign(In.Data, In.Data + In.Size);
  Fs.Notes.clear();
  Fs.Changes = 0;
  zelfuzz::RunStatus(S, In.Advanced, ReadOf(In.Size), Input);
  zelfuzz::Check(Fs.Changes == 0, "a status run tried to change the variable's file", Named);
  zelfuzz::Check(Fs.OpenCount == 0, "the variable's file was left open", Named);
  zelfuzz::Check(Fs.Content.size() == In.Size &&
                     (In.Size == 0 || std::memcmp(Fs.Content.data(), In.Data, In.Size) == 0),
                 "the variable's file changed", Named);
  // The back end notes a file too short for the attribute bytes; nothing
  // else is worth a note on a read.
  const size_t Notes = In.Size < 4 ? 1 : 0;
  zelfuzz::Check(Fs.Notes.size() == Notes, "the back end's notes do not match the file",
                 [&] { return Input.Text() + "\n" + (Fs.Notes.empty() ? std::string() : Fs.Notes[0]); });
  return 0;
}

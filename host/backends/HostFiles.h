// Files on the host's own file system. Subclasses only say which host path
// a shell file name stands for.
//
// Every file is reached through its directory's descriptor, opened once and
// kept, and a file opened once is written, flushed and closed through that
// one descriptor: nothing is looked up by name twice, so a name swapped for
// a symbolic link between two steps changes nothing. A name held by
// anything but a regular file (a symbolic link, a FIFO, a device, a
// directory, a socket) is never opened and never removed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "backends/Backends.h"

namespace host {

class HostFiles : public FileSystem {
public:
  HostFiles() = default;
  HostFiles(const HostFiles &) = delete;
  HostFiles &operator=(const HostFiles &) = delete;
  ~HostFiles() override;

  EFI_STATUS Open(const std::string &File) override;
  EFI_STATUS Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) override;
  EFI_STATUS Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) override;
  EFI_STATUS Flush(const std::string &File) override;
  EFI_STATUS Close(const std::string &File) override;
  EFI_STATUS Remove(const std::string &File) override;

  // Called with one line (no line end) when Open refuses a name: the file
  // and why ("x.Log is a symbolic link: not replaced").
  std::function<void(const std::string &)> Note;

protected:
  // Open creates only new files (O_EXCL): an existing one, even a regular
  // file, is not opened. Off, an existing regular file is opened as it is,
  // as the UEFI Shell does.
  bool CreateOnly_ = false;
  // The mode a new file is created with (the umask may narrow it).
  mode_t CreateMode_ = 0666;
  // A directory is opened once and kept for the object's life (one run);
  // off, it is opened for each look-up and open (a machine whose
  // directories come and go between runs).
  bool KeepDirectories_ = false;
  // A descriptor (O_RDONLY | O_DIRECTORY) of the directory a file name
  // names, or -1. The directory itself is the one the caller named (-z DIR,
  // a mapped drive): it may be a symbolic link its owner made.
  virtual int OpenDirectory(const std::string &Dir);
  // Every file made is locked (flock) from its creation to the run's end
  // (this object's), and a namesake
  // another process holds locked is neither removed nor replaced: Open then
  // makes the next free name, NAME-2.EXT, NAME-3.EXT, ..., and says so.
  bool LockFiles_ = false;

private:
  struct OpenFile {
    int Fd = -1;
    unsigned Users = 0;
  };
  // File's directory, opened (or kept from an earlier call), and File's
  // last component.
  class Directory {
  public:
    Directory(HostFiles &Files, const std::string &File);
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;
    int Fd = -1;      // -1 when it cannot be opened
    int Errno = 0;    // why not
    std::string Path; // the directory as named ("." for a bare name)
    std::string Name;

  private:
    bool Owned_ = false;
  };
  void Refuse(const std::string &File, const char *Why);
  // One line for an open the system refused, naming the directory.
  void Failed(const Directory &Where, int Errno);

  std::map<std::string, int> Directories_;     // directory path -> descriptor
  std::map<std::string, OpenFile> Files_;      // file -> its one descriptor
  std::map<std::string, std::string> Written_; // file -> the name written instead (LockFiles_)
  std::vector<int> Held_; // closed files whose lock is kept until the run ends (LockFiles_)

public:
  // The path written for File: File, or the next free name Open took.
  std::string WrittenPath(const std::string &File) const;
};

// Drive names mapped to host directories ("fs0" = DIR), with the shell's
// current directory; ".." never climbs above a drive's root.
class MappedDriveFiles : public HostFiles {
public:
  // Maps a drive name such as "fs0" (case-insensitive) to a host directory;
  // the first one mapped is the current drive.
  void MapDrive(const std::string &Drive, const std::string &HostDir);
  // Files are created as zelconfig creates its logs: new only (an older
  // namesake the caller could not remove is not opened), with Mode.
  void CreateNewOnly(mode_t Mode) {
    CreateOnly_ = true;
    CreateMode_ = Mode;
  }
  // The shell's current directory: a drive and a path on it ("fs0:\logs").
  void SetCurrentDirectory(const std::string &ShellPath);
  std::string Resolve(const std::u16string &ShellName) const override;

private:
  std::map<std::string, std::string> Drives_; // lower-case drive -> host dir
  std::string CurrentDrive_;                  // lower-case, without ':'
  std::string CurrentPath_;                   // path on the drive, '\' separated, no leading '\'
};

// Native host paths: '\' is a path separator like '/'; a relative name is
// relative to the process's current directory. Files are created new only
// (an older namesake is removed first, by the caller), with mode 0640: a
// log written as root is not readable by everyone, whatever the umask.
// A log another live run holds (its flock) is never removed: this run's
// log takes the next free name beside it.
// A directory is reached as OpenDirectorySafely reaches it (no path through
// another user's directory, none that others may write in): a refused one
// is said once through Note and holds no file.
class NativeFiles : public HostFiles {
public:
  NativeFiles() {
    CreateOnly_ = true;
    CreateMode_ = 0640;
    KeepDirectories_ = true;
    LockFiles_ = true;
  }
  std::string Resolve(const std::u16string &ShellName) const override;
  std::string Base;

protected:
  int OpenDirectory(const std::string &Dir) override;

private:
  std::map<std::string, bool> Said_; // directories refused, said once
};

} // namespace host

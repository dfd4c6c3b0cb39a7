// Files on the host's own file system. Subclasses only say which host path
// a shell file name stands for.
#pragma once

#include "backends/Backends.h"

namespace host {

class HostFiles : public FileSystem {
public:
  EFI_STATUS Open(const std::string &File) override;
  EFI_STATUS Read(const std::string &File, uint64_t Position, void *Buffer, size_t *Count) override;
  EFI_STATUS Write(const std::string &File, uint64_t Position, const void *Buffer, size_t Count) override;
  EFI_STATUS Remove(const std::string &File) override;
};

// Drive names mapped to host directories ("fs0" = DIR), with the shell's
// current directory; ".." never climbs above a drive's root.
class MappedDriveFiles : public HostFiles {
public:
  // Maps a drive name such as "fs0" (case-insensitive) to a host directory;
  // the first one mapped is the current drive.
  void MapDrive(const std::string &Drive, const std::string &HostDir);
  // The shell's current directory: a drive and a path on it ("fs0:\logs").
  void SetCurrentDirectory(const std::string &ShellPath);
  std::string Resolve(const std::u16string &ShellName) const override;

private:
  std::map<std::string, std::string> Drives_; // lower-case drive -> host dir
  std::string CurrentDrive_;                  // lower-case, without ':'
  std::string CurrentPath_;                   // path on the drive, '\' separated, no leading '\'
};

// Native host paths: '\' is a path separator like '/'; a relative name is
// relative to the process's current directory.
class NativeFiles : public HostFiles {
public:
  std::string Resolve(const std::u16string &ShellName) const override;
};

} // namespace host

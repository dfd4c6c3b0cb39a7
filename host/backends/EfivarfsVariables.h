// Variables as the Linux kernel's efivarfs shows them: one file per
// variable, NAME-guid, holding the attribute bytes and the data. Works on
// the real mount and on any directory shaped like it (tests, the
// simulated firmware's machines).
//
// The directory is opened once (it may be a symbolic link its owner made)
// and every variable's file is reached through its descriptor, never
// following a symbolic link, and opened without waiting: only a regular
// file is read or written; a FIFO, a device, a directory or a symbolic link
// in a variable's place is refused with a note and EFI_DEVICE_ERROR.
//
// A variable is read in one open and one read. On efivarfs it is written in
// one write() of attributes and data; in a plain directory the new content
// goes to a new file beside it that is renamed over the old one, so that a
// reader sees the old block or the new one, never a mix. The immutable flag
// efivarfs puts on most variables is cleared around the change and set back
// (on the new file after a rename); a failed or short write leaves the
// variable as it was before. From reading the old value until the flag is
// back every signal that can be blocked waits and SIGPIPE is ignored; the
// notes of a change are given after it, and the signals take effect then.
// A writer mends first what one ended by SIGKILL or a power loss left.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "backends/Backends.h"

namespace host {

// The system calls the back end makes, replaceable to inject failures,
// pauses and signals.
struct EfivarfsCalls {
  std::function<int(const char *Path)> OpenDirectory;                               // open(O_DIRECTORY)
  std::function<int(int Dir, const char *Name, int Flags, mode_t Mode)> Open;       // openat
  std::function<int(int Dir, const char *Name, struct stat *Info, int Flags)> Stat; // fstatat
  std::function<ssize_t(int Fd, void *Buffer, size_t Count)> Read;
  std::function<ssize_t(int Fd, const void *Buffer, size_t Count)> Write;
  std::function<int(int Fd, unsigned long Request, int *Flags)> Ioctl;
  std::function<int(int Fd)> IsEfivarfs;                                  // 1 on an efivarfs mount
  std::function<int(int Dir, const char *From, const char *To)> Rename;   // renameat
  std::function<int(int Dir, const char *From, const char *To)> Exchange; // renameat2(RENAME_EXCHANGE)
  std::function<int(int Dir, const char *Name)> Unlink;                   // unlinkat
  std::function<int(int Fd)> Close;
  // The real ones.
  static EfivarfsCalls System();
};

// The EFI status for an errno of a failed call.
EFI_STATUS StatusForErrno(int Errno);

class EfivarfsVariables : public VariableStore {
public:
  explicit EfivarfsVariables(std::string Dir, EfivarfsCalls Calls = EfivarfsCalls::System())
      : Dir_(std::move(Dir)), Calls_(std::move(Calls)) {}
  ~EfivarfsVariables() override;
  EfivarfsVariables(const EfivarfsVariables &) = delete;
  EfivarfsVariables &operator=(const EfivarfsVariables &) = delete;

  // Called with one line (no line end) for every failure the driver sees only
  // as a status: the file and what the system said.
  std::function<void(const std::string &)> Note;

  EFI_STATUS Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes, UINTN *DataSize,
                 VOID *Data) override;
  EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                 const std::vector<uint8_t> &Data) override;
  std::optional<Variable> Find(const std::u16string &Name, const EFI_GUID &Guid) override;

  // The variable's file, attributes and data, read as Get reads it (through
  // the directory's descriptor, refused unless it is a regular file) but
  // without a note: nothing, with Why saying what kept it from being read
  // ("no such variable", or the system's words).
  std::optional<std::vector<uint8_t>> ReadQuietly(const std::u16string &Name, const EFI_GUID &Guid,
                                                  std::string *Why);

  std::string PathOf(const std::u16string &Name, const EFI_GUID &Guid) const;
  // The directory's descriptor, opened by the caller (the writers' lock
  // opened it): the store uses it and owns it; ignored (closed) once the
  // store has opened the directory itself.
  void UseDirectory(int Fd);
  EfivarfsCalls &Calls() { return Calls_; }

private:
  // The directory's descriptor, opened on first use; -1 after a note.
  int Directory();
  // Opens the variable's file (Name in the directory) when it is a regular
  // file: its descriptor; -1 with *Status EFI_NOT_FOUND when there is none,
  // else a note (Doing: "read", "written") and the status, and the reason in
  // *Why when Why is given.
  int OpenVariable(const std::string &Path, const std::string &Name, int Flags, const char *Doing,
                   EFI_STATUS *Status, struct stat *Info, std::string *Why = nullptr);
  // The whole content of the open file; EFI_SUCCESS or a noted failure.
  EFI_STATUS ReadOpen(const std::string &Path, int Fd, size_t Room, std::vector<uint8_t> *Bytes);
  // The file's whole content; EFI_NOT_FOUND when there is none.
  EFI_STATUS ReadFile(const std::string &Path, const std::string &Name, size_t Room,
                      std::vector<uint8_t> *Bytes);
  EFI_STATUS Fail(const std::string &Path, const char *What, int Errno);
  // Clears the immutable flag of the open file; the flags to set back, or -1
  // when nothing has to be set back.
  int ClearImmutable(int Fd);
  void RestoreFlags(int Fd, int Flags);
  EFI_STATUS Remove(const std::string &Path, const std::string &Name);
  // The variable's file as it was before a change: its descriptor (-1 when
  // there was none), what it was, its flags to set back (or -1) and its
  // content, to put back.
  struct OldFile {
    int Fd = -1;
    struct stat Info {};
    int Flags = -1;
    std::vector<uint8_t> Bytes;
  };
  // True when the open Fd is a regular file, and (given Old) the same file
  // as Old; else a note.
  bool StillTheFile(const std::string &Path, int Fd, const struct stat *Old);
  // Bytes in one write(); a failure or a short write (*Short) is noted.
  EFI_STATUS WriteWhole(const std::string &Path, int Fd, const std::vector<uint8_t> &Bytes, bool *Short);
  // The new content in place of the old, one strategy per kind of directory.
  // On efivarfs one write() of the variable's own file: after a short write
  // the old content is written back, and a variable that was not there
  // before is removed again. In a plain directory a new file beside it,
  // renamed over the old one (or exchanged with it while the old one's flag
  // is cleared), whose content is never touched: a reader sees the old
  // block or the new one. The old file's flags are set back either way (on
  // the new file after a rename); in a plain directory they are cleared
  // only once the temporary file is there.
  EFI_STATUS ReplaceInPlace(const std::string &Path, const std::string &Name, const OldFile &Old,
                            const std::vector<uint8_t> &Bytes);
  EFI_STATUS ReplaceByRename(const std::string &Path, const std::string &Name, const OldFile &Old,
                             const std::vector<uint8_t> &Bytes);

  // Set's work inside the window.
  EFI_STATUS Change(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                    const std::vector<uint8_t> &Data);
  bool IsImmutable(int Fd);
  // Sets the immutable flag of File when it is clear, with a note saying Why.
  void SetImmutable(const std::string &Path, const std::string &File, const std::string &Why);
  // What a writer ended by SIGKILL or a power loss left of File: on
  // efivarfs the flag cleared; in a plain directory its temporary files
  // (removed once their process is gone, the flag set back when the name
  // says it was cleared). One note each.
  void Mend(const std::string &File);

  std::string Dir_;
  EfivarfsCalls Calls_;
  int DirFd_ = -1;
  int DirErrno_ = 0;              // why the directory could not be opened
  int ReadErrno_ = 0;             // why the last read failed
  std::vector<uint8_t> ReadArea_; // where each read lands
};

} // namespace host

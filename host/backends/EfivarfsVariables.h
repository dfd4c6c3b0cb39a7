// Variables as the Linux kernel's efivarfs shows them: one file per
// variable, NAME-guid, holding the attribute bytes and the data. Works on
// the real mount and on any directory shaped like it (tests, the
// simulated firmware's machines).
//
// A variable is read in one open and one read. It is written in one write()
// of attributes and data, with the immutable flag that efivarfs puts on most
// variables cleared around it; a failed or short write leaves the variable
// as it was before.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "backends/Backends.h"

namespace host {

// The system calls the back end makes, replaceable to inject failures.
struct EfivarfsCalls {
  std::function<int(const char *Path, int Flags, mode_t Mode)> Open;
  std::function<ssize_t(int Fd, void *Buffer, size_t Count)> Read;
  std::function<ssize_t(int Fd, const void *Buffer, size_t Count)> Write;
  std::function<int(int Fd, unsigned long Request, int *Flags)> Ioctl;
  std::function<int(int Fd, off_t Length)> Truncate;
  std::function<int(int Fd)> IsEfivarfs; // 1 on an efivarfs mount
  std::function<int(const char *Path)> Unlink;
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

  // Called with one line (no line end) for every failure the driver sees only
  // as a status: the file and what the system said.
  std::function<void(const std::string &)> Note;

  EFI_STATUS Get(const std::u16string &Name, const EFI_GUID &Guid, UINT32 *Attributes, UINTN *DataSize,
                 VOID *Data) override;
  EFI_STATUS Set(const std::u16string &Name, const EFI_GUID &Guid, UINT32 Attributes,
                 const std::vector<uint8_t> &Data) override;
  std::optional<Variable> Find(const std::u16string &Name, const EFI_GUID &Guid) override;

  std::string PathOf(const std::u16string &Name, const EFI_GUID &Guid) const;
  EfivarfsCalls &Calls() { return Calls_; }

private:
  // The file's whole content; EFI_NOT_FOUND when there is none.
  EFI_STATUS ReadFile(const std::string &Path, size_t Room, std::vector<uint8_t> *Bytes);
  EFI_STATUS Fail(const std::string &Path, const char *What, int Errno);
  // Clears the immutable flag of the open file; the flags to set back, or -1
  // when nothing has to be set back.
  int ClearImmutable(int Fd);
  void RestoreFlags(int Fd, int Flags);
  EFI_STATUS Remove(const std::string &Path);

  std::string Dir_;
  EfivarfsCalls Calls_;
  std::vector<uint8_t> ReadArea_; // where each read lands
};

} // namespace host

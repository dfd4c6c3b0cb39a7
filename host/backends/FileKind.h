// What a path holds when it is not the regular file zelconfig expects: the
// words of the refusal lines of the files and efivarfs back ends.
#pragma once

#include <sys/stat.h>

namespace host {

// What a name that is not a regular file holds, for the lines that refuse it.
inline const char *KindOf(mode_t Mode) {
  static constexpr struct {
    mode_t Type;
    const char *Words;
  } kKinds[] = {
      {S_IFLNK, "a symbolic link"},    {S_IFIFO, "a FIFO"},         {S_IFDIR, "a directory"},
      {S_IFCHR, "a character device"}, {S_IFBLK, "a block device"}, {S_IFSOCK, "a socket"},
  };
  for (const auto &K : kKinds) {
    if ((Mode & S_IFMT) == K.Type) {
      return K.Words;
    }
  }
  return "not a regular file";
}

} // namespace host

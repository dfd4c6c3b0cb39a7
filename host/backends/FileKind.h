// What a path holds when it is not the regular file zelconfig expects: the
// words of the refusal lines of the files and efivarfs back ends.
#pragma once

#include <sys/stat.h>

namespace host {

inline const char *KindOf(mode_t Mode) {
  if (S_ISLNK(Mode)) {
    return "a symbolic link";
  }
  if (S_ISFIFO(Mode)) {
    return "a FIFO";
  }
  if (S_ISDIR(Mode)) {
    return "a directory";
  }
  if (S_ISCHR(Mode)) {
    return "a character device";
  }
  if (S_ISBLK(Mode)) {
    return "a block device";
  }
  if (S_ISSOCK(Mode)) {
    return "a socket";
  }
  return "not a regular file";
}

} // namespace host

/*
 * Poll and Ended both fetch through Look, which parks at most one byte in Ahead_, so asking about
 * the end loses no key.
 */
#include "backends/FdKeys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

FdKeys::FdKeys(int Fd) : Fd_(Fd), Terminal_(isatty(Fd) != 0) {}

void FdKeys::Look() {
  if (Ended_ || Ahead_ >= 0) {
    return;
  }
  pollfd Wait{Fd_, POLLIN, 0};
  int Ready = poll(&Wait, 1, 0);
  if (Ready < 0 || (Ready > 0 && (Wait.revents & POLLNVAL) != 0)) {
    // No descriptor (stdin closed) gives no key, ever.
    Ended_ = Ready > 0 || (errno != EINTR && errno != EAGAIN);
    return;
  }
  // A pipe whose writer has closed can report POLLHUP alone; the read then returns 0 and sets
  // Ended_.
  if (Ready == 0 || (Wait.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
    return;
  }
  // Unsigned, so byte 0xFF is stored as 255, not as the -1 that means empty.
  unsigned char C = 0;
  ssize_t Got = read(Fd_, &C, 1);
  if (Got == 1) {
    Ahead_ = C;
  } else if (Got == 0 || (errno != EAGAIN && errno != EINTR)) {
    Ended_ = true;
  }
}

CHAR16 FdKeys::Poll() {
  Look();
  if (Ahead_ < 0) {
    return 0;
  }
  CHAR16 Key = Ahead_ == '\n' ? u'\r' : static_cast<CHAR16>(Ahead_);
  Ahead_ = -1;
  return Key;
}

bool FdKeys::Ended() {
  if (Terminal_) {
    return false;
  }
  Look();
  return Ended_ && Ahead_ < 0;
}

} // namespace host

#include "backends/FdKeys.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace host {

CHAR16 FdKeys::Poll() {
  if (Ended_) {
    return 0;
  }
  pollfd Wait{Fd_, POLLIN, 0};
  int Ready = poll(&Wait, 1, 0);
  if (Ready <= 0 || (Wait.revents & (POLLIN | POLLHUP)) == 0) {
    return 0;
  }
  unsigned char C = 0;
  ssize_t Got = read(Fd_, &C, 1);
  if (Got == 0 || (Got < 0 && errno != EAGAIN && errno != EINTR)) {
    Ended_ = true;
    return 0;
  }
  if (Got != 1) {
    return 0;
  }
  return C == '\n' ? u'\r' : static_cast<CHAR16>(C);
}

} // namespace host

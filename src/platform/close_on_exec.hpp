#pragma once

#include <fcntl.h>

namespace vessaro::platform {

// Marks `fd` close-on-exec, for descriptors opened by code that does not (Asio's sockets,
// libcurl's): a child such as `curl` would otherwise keep them, the webhook port among them,
// open for as long as it runs.
inline void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

}  // namespace vessaro::platform

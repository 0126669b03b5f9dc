/*
 * Wraps libsystemd's notification and socket activation calls.
 */
#include "runtime/service_manager.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

#include <string>

namespace quillmap {

void notify_service_manager(std::string_view state) {
  // The copy supplies the terminating null that a string_view need not have.
  sd_notify(0, std::string(state).c_str());
}

std::vector<int> inherited_sockets() {
  std::vector<int> sockets;
  int count = sd_listen_fds(1);
  for (int i = 0; i < count; ++i) {
    int fd = SD_LISTEN_FDS_START + i;
    // Descriptors that are not listening stream sockets are skipped and left open.
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) continue;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockets.push_back(fd);
  }
  return sockets;
}

}  // namespace quillmap

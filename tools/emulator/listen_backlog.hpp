#pragma once

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace lumora::emulator {

// httplib listens with a backlog of 5, fixed in its compiled library. A proxy
// in front of the server opens dozens of connections at once; with so short a
// queue the kernel drops the excess, and each dropped connection costs its
// client a one-second retransmission. This finds the listening socket bound
// to `port` among the process's descriptors and listens again on it with the
// system's largest queue, which Linux applies to a listening socket in place.
inline void WidenListenBacklog(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening == 0) {
      continue;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      ::listen(static_cast<int>(fd), SOMAXCONN);
    }
  }
  ::closedir(fds);
}

}  // namespace lumora::emulator

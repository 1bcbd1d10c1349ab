#include "emulator/connections.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <functional>

namespace lumora::emulator {
namespace {

// Calls `visit` with each descriptor of this process that is a connected
// TCP socket whose local port is `port`, with its peer's address.
// httplib does not hand its sockets to handlers, so they are found by
// address among the descriptors; the server makes no other sockets.
void forEachConnection(int port, const std::function<bool(int, const sockaddr_in&)>& visit) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    sockaddr_in peer{};
    length = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;  // the listening socket
    }
    if (!visit(static_cast<int>(fd), peer)) break;
  }
  ::closedir(fds);
}

}  // namespace

bool DropConnection(int port, const std::string& remote_addr, int remote_port) {
  bool dropped = false;
  forEachConnection(port, [&](int fd, const sockaddr_in& peer) {
    char text[INET_ADDRSTRLEN] = {};
    if (ntohs(peer.sin_port) != remote_port ||
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) == nullptr || remote_addr != text) {
      return true;
    }
    dropped = ::shutdown(fd, SHUT_RDWR) == 0;
    return false;
  });
  return dropped;
}

void ShutDownConnections(int port) {
  forEachConnection(port, [](int fd, const sockaddr_in&) {
    ::shutdown(fd, SHUT_RDWR);
    return true;
  });
}

}  // namespace lumora::emulator

/*
 * Runs nghttpx as a child process on a free loopback port and stops it again. FreePort asks the
 * kernel for an unused port. The constructor spawns the proxy on that port and polls with test
 * connections until it listens, and it tries a new port if the child exits early. stop() ends the
 * child with SIGTERM, or with SIGKILL after a grace period. The pid_ field is the shared state: a
 * value of -1 or less means no child is running, which is what both the retry loop and stop()
 * test.
 */
#include "support/tls_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

// posix_spawn hands the child this process's own environment.
extern char** environ;

namespace lumora::testing {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A successful connect is taken as proof that something listens on the port; the socket is closed
// straight away.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Port 0 lets the kernel choose, and getsockname then reads back the number it picked. The
  // socket is closed before returning, so the port is only likely to stay free.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    throw std::runtime_error("cannot find a free port");
  }
  close(fd);
  return ntohs(address.sin_port);
}

TlsProxy::TlsProxy(int backend_port, const std::string& key_file, const std::string& cert_file) {
  // A few tries: another process may take the free port before the proxy does.
  for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) {
    port_ = FreePort();
    std::vector<std::string> args = {
        "nghttpx",
        "--frontend=127.0.0.1," + std::to_string(port_),
        "--backend=127.0.0.1," + std::to_string(backend_port),
        "--workers=1",
        // A few backend connections at a time: a burst of a hundred would
        // overflow a small server's listen queue and wait for SYN retries.
        "--backend-connections-per-frontend=4",
        "--conf=/dev/null",
        "--no-ocsp",
        "--errorlog-file=/dev/null",
        key_file,
        cert_file,
    };
    std::vector<char*> argv;
    // The pointers point into args, which lives until the end of this try.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Debian installs it in /usr/sbin, which a user's PATH may lack.
    pid_t pid = -1;
    if (posix_spawn(&pid, "/usr/sbin/nghttpx", nullptr, nullptr, argv.data(), environ) != 0 &&
        posix_spawnp(&pid, "nghttpx", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start nghttpx (install the package nghttp2-proxy)");
    }
    // Polls every 20 ms for up to 20 seconds. If the child exits, the wait ends early, and the
    // next try picks a new port.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;  // it exited: the port was taken, or it cannot run at all
        break;
      }
      if (accepts(port_)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // This branch is also reached when the deadline passed with the child alive but not listening.
    // The child is then killed and reaped, so pid stays -1 and the try counts as failed.
    if (pid > 0 && !accepts(port_)) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    pid_ = pid;
  }
  if (pid_ < 0) throw std::runtime_error("nghttpx did not open its port");
}

TlsProxy::~TlsProxy() { stop(); }

std::string TlsProxy::URL() const { return "https://127.0.0.1:" + std::to_string(port_); }

void TlsProxy::stop() {
  // Returns at once when no child runs, so a second call, or a call after a failed start, does
  // nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for the child to exit after SIGTERM; after 10 seconds it sends SIGKILL and
  // waits with no limit.
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

}  // namespace lumora::testing

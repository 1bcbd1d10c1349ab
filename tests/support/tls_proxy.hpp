#pragma once

#include <sys/types.h>

#include <string>

namespace lumora::testing {

// Debian's HTTP/2 proxy (nghttpx) as a child of the test: TLS with the given
// key and certificate on a free loopback port, HTTP/2 or HTTP/1.1 by ALPN,
// passing every request to the plain HTTP server on `backend_port`. Throws
// when it cannot be started or its port never opens, so that a missing proxy
// fails the test. Stopped by its process ID when the object goes.
class TlsProxy {
 public:
  TlsProxy(int backend_port, const std::string& key_file, const std::string& cert_file);
  ~TlsProxy();
  TlsProxy(const TlsProxy&) = delete;
  TlsProxy& operator=(const TlsProxy&) = delete;

  // "https://127.0.0.1:PORT"
  std::string URL() const;
  int Port() const { return port_; }

 private:
  void stop();

  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago.
int FreePort();

}  // namespace lumora::testing

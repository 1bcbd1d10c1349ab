#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing {

// HTTP/2 error codes a reset stream or a GOAWAY carries.
inline constexpr std::uint32_t kH2NoError = 0x0;
inline constexpr std::uint32_t kH2ProtocolError = 0x1;
inline constexpr std::uint32_t kH2InternalError = 0x2;
inline constexpr std::uint32_t kH2RefusedStream = 0x7;

// What the HTTP/2 server does with one request stream.
struct H2Reply {
  enum class Fault {
    kNone,    // answers in full
    kReset,   // RST_STREAM with `error`
    kGoAway,  // GOAWAY with `error`, then the connection is closed
    // Answers in full, then GOAWAY with `error` naming this stream as the
    // last one processed, and closes: how a server retires a connection.
    kRetire,
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  Fault fault = Fault::kNone;
  std::uint32_t error = kH2InternalError;
  // With a fault: the head and this many body bytes go out before it; unset,
  // the fault is the only answer (GOAWAY then names no stream as processed).
  std::optional<std::size_t> before_fault;
};

// What the HTTP/1.1 server writes for one request, and how it ends.
struct TlsReply {
  enum class End {
    kClose,         // close_notify, then the connection is closed
    kGarbage,       // bytes that are no TLS record take the next record's place
    kNoCloseNotify, // the socket is shut without close_notify
  };
  std::string bytes;  // status line, headers and as much body as is sent
  End end = End::kClose;
};

// A loopback TLS server for the faults a proxy will not produce, with a
// self-signed certificate for 127.0.0.1 made in memory (CAFile() holds it
// for the client to trust). It speaks either HTTP/2, by hand and just enough
// to answer, reset or refuse streams, or HTTP/1.1, one request per
// connection. Every connection has its own thread; reads time out, so a
// client that goes quiet cannot hold the server or the test.
class TlsFaultServer {
 public:
  // HTTP/2 (ALPN "h2"): the n-th request stream (from 0, over all
  // connections) gets what the script returns.
  using H2Script = std::function<H2Reply(std::size_t n)>;
  // HTTP/1.1 (ALPN "http/1.1" or none): the n-th request, with its raw head.
  using TlsScript = std::function<TlsReply(std::size_t n, const std::string& head)>;

  TlsFaultServer(const std::filesystem::path& dir, H2Script script);
  TlsFaultServer(const std::filesystem::path& dir, TlsScript script);
  ~TlsFaultServer();
  TlsFaultServer(const TlsFaultServer&) = delete;
  TlsFaultServer& operator=(const TlsFaultServer&) = delete;

  // "https://127.0.0.1:PORT"
  std::string URL() const;
  // The PEM file of the server's certificate, to trust as a CA.
  std::string CAFile() const;

  // Request streams (HTTP/2) or requests (HTTP/1.1) received so far.
  std::size_t Requests() const;
  // The raw heads of the HTTP/1.1 requests, in order.
  std::vector<std::string> Heads() const;
  // TCP connections accepted so far.
  std::size_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing

#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumora::testing {

// A loopback HTTP server that keeps each request exactly as its bytes arrived
// (header order and spelling included), for the checks that the fake server's
// parsed view cannot make. Every request gets the same canned answer.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response_body);
  // Writes what `script` returns for the n-th request (from 0; the request's
  // raw text beside it) and closes the connection: a whole answer, part of
  // one, or nothing at all.
  using Script = std::function<std::string(std::size_t n, const std::string& request)>;
  explicit RawHttpServer(Script script);

  // What to write for one request, and whether the connection then stays
  // open for the next request (keep-alive) or is closed.
  struct Reply {
    std::string bytes;
    bool keep_open = false;
  };
  using Conversation = std::function<Reply(std::size_t n, const std::string& request)>;
  // A server whose connections may carry several requests; each connection
  // is served on a thread of its own, so `conversation` may take its time.
  static std::unique_ptr<RawHttpServer> KeepingAlive(Conversation conversation);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  // "http://127.0.0.1:PORT"
  std::string URL() const;

  // The requests received so far, head and body as sent.
  std::vector<std::string> Requests() const;

  // The header lines of a raw request ("Name: value"), in order.
  static std::vector<std::string> HeaderLines(const std::string& raw);

 private:
  RawHttpServer();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing

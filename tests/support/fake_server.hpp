#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace lumora::testing {

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query exactly as sent, e.g. "/a%20b?x=1"
  std::string path;    // decoded path
  std::string query;   // raw query after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
  // The client's port: requests that share it came over one connection.
  int remote_port = 0;

  // The value of a header (name compared case-insensitively); empty if absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// What a route answers.
struct Reply {
  Reply(int status_code = 200, std::string body_text = "", std::string type = "application/json")
      : status(status_code), body(std::move(body_text)), content_type(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  int delay_ms = 0;   // wait before answering (time-out tests)
  bool drop = false;  // close the connection without an answer
  // Sends the status, the headers and this many bytes of the body, then
  // neither sends more nor closes until the server stops; -1 for no stall.
  // 0 stalls before the first body byte.
  long stall_after = -1;
  // Sends the body one byte at a time, this far apart (a slow but live peer).
  int drip_ms = 0;
  // Sends the body in chunked encoding, without Content-Length.
  bool chunked = false;
};

// The certificate and key files of an HTTPS fake server (PEM).
struct TLSFiles {
  std::string cert_file;
  std::string key_file;
};

// An HTTP server on 127.0.0.1 with a port chosen by the system, running on its
// own thread, that records every request and answers from routes set by the
// test. Unrouted requests get 404 with an empty body.
class FakeServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeServer();
  // An HTTPS server presenting the given certificate.
  explicit FakeServer(const TLSFiles& tls);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:PORT" ("https://..." for a TLS server)
  std::string URL() const;
  int Port() const;

  // Serves many requests per connection, minutes apart, instead of one. Call
  // it before the first request; the clients must close their connections
  // (exit, or drop their session) before the server goes away.
  void KeepAlive();

  // Routes `method` requests whose decoded path equals `path`. A later route
  // for the same method and path replaces the earlier one.
  void On(const std::string& method, const std::string& path, Handler handler);
  // Routes every `method` request whose decoded path begins with `prefix`;
  // exact routes are tried first.
  void OnPrefix(const std::string& method, const std::string& prefix, Handler handler);
  // A fixed answer.
  void On(const std::string& method, const std::string& path, Reply reply);

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  explicit FakeServer(const TLSFiles* tls);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::testing

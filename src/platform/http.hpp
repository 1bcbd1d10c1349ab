#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/result.hpp"

// The HTTP client: a session that sends one blocking request at a time and
// keeps its connections open between requests to the same host.
namespace lumora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The cap on a collected answer body when the request sets none.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

struct Response {
  int status = 0;
  Headers headers;   // as received, names as the server wrote them
  std::string body;  // empty when the request streams its body to a sink
};

// Receives the answer body chunk by chunk as it arrives; `head` holds the
// status and headers. An error stops the transfer and becomes the request's
// error.
using BodySink = std::function<Status(const Response& head, std::string_view chunk)>;

// Fills `buffer` with up to `size` bytes of the request body and returns how
// many it wrote (0 at the end); an error stops the transfer.
using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; no other header is added except Host and Content-Length.
  // A name or value holding CR, LF or NUL fails the request before it is sent.
  Headers headers;
  std::string body;
  // When set, the request body is produced in pieces instead of taken from
  // `body`: each call fills at most `size` bytes of `buffer` and returns how
  // many it wrote. It must produce exactly `body_source_size` bytes in all.
  std::function<std::size_t(char* buffer, std::size_t size)> body_source;
  std::int64_t body_source_size = 0;
  // Overall time-out for connection, headers and body; 0 means none.
  long timeout_ms = 0;
  // Fails the transfer when no byte arrives for this long; 0 means no limit.
  // Whole seconds; meant for downloads that may take any time as long as they move.
  long stall_timeout_s = 0;
  // The largest collected body accepted ("answer too large" beyond); a sink
  // sees every byte and sets its own limit.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // The stall limit in milliseconds (whole seconds count), for callers that
  // think in milliseconds; used when stall_timeout_s is 0.
  long stall_timeout_ms = 0;
  // When set, the answer body goes here instead of Response::body.
  BodySink sink;
  // The same with a yes/no answer: false stops the transfer, and the error
  // then tells AbortedByReceiver.
  std::function<bool(const Response& head, std::string_view chunk)> on_body;
  // When set, the request body is read from here instead of `body`; its
  // length must be known in advance.
  BodySource source;
  std::uint64_t source_length = 0;
};

// How a session connects; see FromEnvironment.
struct SessionOptions {
  std::string ca_file;  // a CA bundle in PEM; empty for the system's
  std::string ca_dir;   // a hashed CA directory; empty for the system's
  // Where each request is traced (method, URL, headers with secrets masked,
  // status, duration); null for no trace.
  std::ostream* trace = nullptr;

  // SSL_CERT_FILE (or else CURL_CA_BUNDLE), SSL_CERT_DIR, and a trace on
  // `trace` when LUMORA_DEBUG names "api", all read from `environment`.
  static SessionOptions FromEnvironment(const env::Environment& environment, std::ostream& trace);
};

// One connection pool and one set of settings. Requests are serialised; a
// session is cheap to keep and costly to recreate (every new one opens new
// connections and TLS sessions).
class Session {
 public:
  explicit Session(SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends the request, following up to 10 redirects (http and https only),
  // and reads the whole body or streams it to the request's sink. A failure
  // is an error whose text reads like `Get "URL": reason` and whose kind
  // tells a time-out, a certificate failure, a too large answer, a refused
  // header and a network failure apart.
  Result<Response> Send(const Request& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Loads libcurl if that has not been done yet; fails when it cannot be
// loaded, with the text that Send's failures then carry.
Status Load();

// The value of the first header with that name (compared case-insensitively);
// empty when there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);

// Whether `error` came from an on_body callback that returned false.
bool AbortedByReceiver(const Error& error);

// The error kind an HTTP or envelope status code stands for (kOther for the
// codes that name no kind).
ErrorKind KindOfStatus(long status);

// The header value as a trace shows it: credentials masked entirely.
std::string TraceValue(std::string_view name, std::string_view value);

}  // namespace lumora::http

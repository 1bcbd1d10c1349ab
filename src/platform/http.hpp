#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/env.hpp"
#include "platform/mask.hpp"
#include "platform/result.hpp"

// The HTTP client: a session that drives many transfers at once on one
// thread (libcurl's multi interface), speaks HTTP/2 over TLS where the server
// offers it, keeps its connections open between requests to the same host and
// retries what is safe to send again when its retry policy says so.
namespace lumora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The cap on a collected answer body when the request sets none.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

struct Response {
  int status = 0;
  Headers headers;              // as received, names as the server wrote them
  std::string body;             // empty when a sink took the body of a 2xx answer
  long http_version = 0;        // 11 for HTTP/1.1, 2 for HTTP/2; 0 before an answer
  long connections_opened = 0;  // new connections this transfer opened (0: reused one)
  int attempts = 1;             // how many times the request was sent
};

// Receives the body of a 2xx answer chunk by chunk as it arrives; `head`
// holds the status and headers. An error stops the transfer and becomes the
// request's error.
using BodySink = std::function<Status(const Response& head, std::string_view chunk)>;

// Fills `buffer` with up to `size` bytes of the request body and returns how
// many it wrote (0 at the end); an error stops the transfer.
using BodySource = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// When and how often a failed request is sent again. Only what is safe to
// send again is retried: any GET (a download that has already delivered
// bytes resumes with a Range request), and any other method only when its
// answer was 429, or 503 with Retry-After, or its connection was refused
// before anything was sent. A streamed upload is retried only if its source
// was never read.
struct RetryPolicy {
  int max_retries = 0;  // 0: nothing is retried
  // The wait before retry n is first_delay * 2^(n-1), capped at max_delay,
  // then moved by up to +-jitter of itself.
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds max_delay{30'000};
  double jitter = 0.25;
  // A Retry-After (seconds or an HTTP date) is waited for instead, up to this.
  std::chrono::milliseconds max_retry_after{120'000};
  // The statuses that are retried; connection refused, reset or timed out,
  // HTTP/2 stream and connection failures and stalls are retried too.
  std::vector<int> statuses{408, 429, 500, 502, 503, 504};
};

// Which HTTP versions a session speaks.
enum class HttpVersion {
  kNegotiate,  // HTTP/2 over TLS when the server offers it by ALPN, else HTTP/1.1
  kHttp11,     // HTTP/1.1 only
};

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; no other header is added except Host and Content-Length
  // (and Range and If-Range when a download resumes).
  // A name or value holding CR, LF or NUL fails the request before it is sent.
  Headers headers;
  std::string body;
  // Overall time-out of one attempt: connection, headers and body; 0 means none.
  long timeout_ms = 0;
  // Fails the transfer when no byte arrives for this long; 0 means no limit.
  // Meant for downloads that may take any time as long as they move.
  long stall_timeout_ms = 0;
  // The largest answer body collected into Response::body ("answer too large"
  // beyond). A sink sees every byte of a 2xx answer and sets its own limit;
  // the body of any other answer is collected under this cap even then.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // When set, the body of a 2xx answer goes here instead of Response::body.
  BodySink sink;
  // Called before a download whose sink has already taken bytes starts over
  // from the first byte (a retry whose server ignored the Range request); it
  // must drop what the sink kept. Without it such a download is not retried.
  std::function<Status()> rewind;
  // When set, the request body is read from here instead of `body`; its
  // length must be known in advance.
  BodySource source;
  std::uint64_t source_length = 0;
  // Called once per attempt at the moment the request is about to leave on a
  // connection that is ready (never while it waits for one); an error keeps
  // it from being sent, and the request fails as not sent with that error.
  // What is recorded here is on record before any byte of the request leaves.
  std::function<Status()> on_send;
  // The retry policy of this request; unset: the session's.
  std::optional<RetryPolicy> retry;
  // No retry is waited for past this point, and no attempt runs past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// How a session connects; see FromEnvironment.
struct SessionOptions {
  std::string ca_file;  // a CA bundle in PEM; empty for the system's
  std::string ca_dir;   // a hashed CA directory; empty for the system's
  // Why the CA file or directory named cannot be used (it is no regular file,
  // or no directory); every request then fails with it, before libcurl would
  // open it. Empty when they can be used.
  std::string ca_problem;
  // Where each request is traced (method, URL, headers with secrets masked,
  // status, duration); null for no trace.
  std::ostream* trace = nullptr;
  // Where each retry is announced ("warning: ...; retrying in 2.0 s (attempt
  // 2 of 4)"); null for silence.
  std::ostream* warnings = nullptr;
  // The credentials in use, masked wherever the trace and the warnings show
  // text; null when none are known.
  const mask::Secrets* secrets = nullptr;
  HttpVersion http_version = HttpVersion::kNegotiate;
  // Connections open at once to one host (HTTP/1.1; HTTP/2 shares one).
  long max_host_connections = 8;
  // The retry policy of requests that set none.
  RetryPolicy retry;

  // SSL_CERT_FILE (or else CURL_CA_BUNDLE) and SSL_CERT_DIR, checked to name
  // a regular file and a directory (ca_problem otherwise), a trace on `err`
  // when LUMORA_DEBUG names "api", HTTP/1.1 only when LUMORA_HTTP_VERSION is
  // 1.1, LUMORA_MAX_RETRIES retries (default 0), all read from `environment`;
  // the retry warnings go to `err`.
  static SessionOptions FromEnvironment(const env::Environment& environment, std::ostream& err);
};

struct TransferState;

// A request started on a session: a handle that tells when it is done and
// then holds its outcome. Copies share the same transfer.
class Transfer {
 public:
  Transfer() = default;
  // Whether the outcome is known (after the session's Run has finished it).
  bool Done() const;
  // The outcome: the answer, or an error as Session::Send reports it. Only
  // once Done().
  const Result<Response>& Outcome() const;
  // Moves the outcome out. Only once Done().
  Result<Response> Take();

 private:
  friend class Session;
  explicit Transfer(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}
  std::shared_ptr<TransferState> state_;
};

// Told the outcome of a transfer once it is finished (retries included). It
// may start more transfers; it must not call Send or Run.
using Completion = std::function<void(Result<Response>& outcome)>;

// One connection pool, one set of settings and one engine that drives any
// number of transfers together on the calling thread. The engine hands a host
// only as many requests as its connections can carry at once (one each over
// HTTP/1.1, a hundred streams each over HTTP/2) and keeps the rest queued, so
// a request's time limit counts from when it can be sent, not from when it
// was started. A request that is not a GET is sent at most once per attempt:
// libcurl's own resend of a request whose reused connection died is stopped
// (only a stream the server refused unprocessed is sent again), and a
// failure says whether the request had left (Error::NotSent). A session is cheap to
// keep and costly to recreate (every new one opens new connections and TLS
// sessions). Calls from several threads are serialised.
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
  // header and a network failure apart. The same as Start then Run on it;
  // other transfers started before move meanwhile too.
  Result<Response> Send(const Request& request);

  // Starts the request without waiting for it: it moves whenever Run (or
  // Send) runs. `on_done` is called with the outcome from inside Run. The
  // request's sink, source and rewind are called from inside Run as well,
  // and must not start transfers.
  Transfer Start(Request request, Completion on_done = {});

  // Drives every started transfer until each of `transfers` is done; with
  // none given, until no transfer is left in flight.
  void Run(std::span<const Transfer> transfers = {});

  // Drives every started transfer until one of them has been told to its
  // completion, or `most` has passed, or none is left: one turn of a caller's
  // own event loop, which keeps timers of its own.
  void RunFor(std::chrono::nanoseconds most);

  // RunFor that also returns as soon as `watch_fd` has something to read
  // (or is closed), which it then reports: a caller's other input waits in
  // the same place as the transfers. With nothing in flight it waits on the
  // descriptor alone, up to `most`.
  bool RunFor(std::chrono::nanoseconds most, int watch_fd);

  // Stops a transfer that is not done yet: its outcome becomes a cancelled
  // error, told to its completion at the next Run.
  void Cancel(const Transfer& transfer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads libcurl if that has not been done yet; fails when it cannot be
// loaded, with the text that Send's failures then carry.
Status Load();

// Loads and initialises libcurl and its TLS library ahead of the first
// request, while another thread does something slow; not alongside any
// other use of the engine. A failure shows on the first request instead.
void Warm();

// The value of the first header with that name (compared case-insensitively);
// empty when there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);

// The wait an answer's Retry-After header asks for (whole seconds, or an HTTP
// date counted from `unix_now`; a date that has passed asks for none), or
// nothing when there is none, it is unreadable or it is over a day, which is
// taken for nonsense; so any value converts without overflow.
std::optional<std::chrono::seconds> RetryAfter(const Headers& headers, std::int64_t unix_now);

// A Content-Length value: decimal digits only, white space around them
// allowed; empty when it is anything else or does not fit.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

// The Content-Length of an answer's headers; empty when there is none or it is
// malformed.
std::optional<std::uint64_t> ContentLength(const Headers& headers);

// The error kind an HTTP or envelope status code stands for (kOther for the
// codes that name no kind).
ErrorKind KindOfStatus(long status);

// The header value as a trace shows it: credentials masked entirely.
std::string TraceValue(std::string_view name, std::string_view value);

}  // namespace lumora::http

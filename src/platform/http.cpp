#include "platform/http.hpp"
#include "platform/http_trace.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <thread>
#include <unordered_map>

#include "platform/dynlib.hpp"
#include "platform/env.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/memory.hpp"
#include "platform/term.hpp"

namespace lumora::http {
namespace {

// libcurl and its dependency tree cost several milliseconds to map at start-up,
// so it is loaded only when the first request is made.
struct Curl {
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_reset) easy_reset = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_multi_init) multi_init = nullptr;
  decltype(&curl_multi_setopt) multi_setopt = nullptr;
  decltype(&curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&curl_multi_perform) multi_perform = nullptr;
  decltype(&curl_multi_poll) multi_poll = nullptr;
  decltype(&curl_multi_timeout) multi_timeout = nullptr;
  decltype(&curl_multi_info_read) multi_info_read = nullptr;
  decltype(&curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&curl_global_init) global_init = nullptr;
  std::string load_error;
};

const Curl& curl() {
  static const Curl loaded = [] {
    Curl c;
    const Result<void*> opened = dynlib::Open(dynlib::kCurl);
    if (!opened) {
      c.load_error = opened.error().text();
      return c;
    }
    void* lib = *opened;
    const bool ok = dynlib::LoadSymbol(lib, "curl_easy_init", c.easy_init) &&
                    dynlib::LoadSymbol(lib, "curl_easy_reset", c.easy_reset) &&
                    dynlib::LoadSymbol(lib, "curl_easy_setopt", c.easy_setopt) &&
                    dynlib::LoadSymbol(lib, "curl_easy_perform", c.easy_perform) &&
                    dynlib::LoadSymbol(lib, "curl_easy_getinfo", c.easy_getinfo) &&
                    dynlib::LoadSymbol(lib, "curl_easy_cleanup", c.easy_cleanup) &&
                    dynlib::LoadSymbol(lib, "curl_easy_strerror", c.easy_strerror) &&
                    dynlib::LoadSymbol(lib, "curl_slist_append", c.slist_append) &&
                    dynlib::LoadSymbol(lib, "curl_slist_free_all", c.slist_free_all) &&
                    dynlib::LoadSymbol(lib, "curl_multi_init", c.multi_init) &&
                    dynlib::LoadSymbol(lib, "curl_multi_setopt", c.multi_setopt) &&
                    dynlib::LoadSymbol(lib, "curl_multi_add_handle", c.multi_add_handle) &&
                    dynlib::LoadSymbol(lib, "curl_multi_remove_handle", c.multi_remove_handle) &&
                    dynlib::LoadSymbol(lib, "curl_multi_perform", c.multi_perform) &&
                    dynlib::LoadSymbol(lib, "curl_multi_poll", c.multi_poll) &&
                    dynlib::LoadSymbol(lib, "curl_multi_timeout", c.multi_timeout) &&
                    dynlib::LoadSymbol(lib, "curl_multi_info_read", c.multi_info_read) &&
                    dynlib::LoadSymbol(lib, "curl_multi_cleanup", c.multi_cleanup) &&
                    dynlib::LoadSymbol(lib, "curl_global_init", c.global_init);
    if (!ok) c.load_error = dynlib::MissingSymbolText(dynlib::kCurl);
    return c;
  }();
  return loaded;
}

}  // namespace

Status Load() {
  if (!curl().load_error.empty()) return Fail(curl().load_error);
  return {};
}

void Warm() {
  // Without it, the first handle made initialises libcurl and its TLS
  // library, on the way to the first request.
  if (Load()) curl().global_init(CURL_GLOBAL_DEFAULT);
}

namespace {

const char kAllowedProtocols[] = "http,https";

// libcurl's receive buffer for a streamed answer (its default is 16 KiB).
constexpr long kStreamBufferBytes = 128 * 1024;

// LUMORA_MAX_RETRIES above this is taken for a mistake.
constexpr int kMaxRetriesAllowed = 100;

std::string methodWord(const std::string& method) {
  std::string word = format::Lower(method);
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

bool hasHeader(const Headers& headers, const char* name) {
  for (const auto& [key, value] : headers) {
    if (format::Lower(key) == format::Lower(name)) return true;
  }
  return false;
}

// A CR or LF would end the header line and start another one of the
// sender's choosing; a NUL cuts it short.
bool breaksHeaderLine(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

ErrorKind kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::kTimeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return ErrorKind::kCertificate;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_BAD_CONTENT_ENCODING:
      return ErrorKind::kProtocol;
    case CURLE_FILESIZE_EXCEEDED:
      return ErrorKind::kTooLarge;
    case CURLE_ABORTED_BY_CALLBACK:
      return ErrorKind::kCancelled;
    default:
      return ErrorKind::kNetwork;
  }
}

bool is2xx(int status) { return status >= 200 && status < 300; }

std::string secondsText(long ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(ms) / 1000.0);
  return text;
}

int statusOfLine(std::string_view line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  int status = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    status = status * 10 + (c - '0');
  }
  return status;
}

// Whether a Content-Range value ("bytes 100-199/200") starts at `offset`.
bool rangeStartsAt(std::string_view value, std::uint64_t offset) {
  value = format::TrimSpace(value);
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  return value.starts_with(std::to_string(offset) + "-");
}

// The trace goes to a terminal: control characters other than newline are
// written as \xNN so that a URL or header from a server cannot drive it.
constexpr term::Escaping kTraceEscaping{
    .keep_tab = false, .letters = term::Escaping::Letters::kNone, .decode = false};

// The credentials of `secrets` are masked wherever they appear: in the URL,
// a header of any name, a body or an error text.
void trace(std::ostream& out, const Request& request, const Result<Response>& result,
           std::chrono::steady_clock::duration took, const mask::Secrets* secrets) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string text = "[api] " + request.method + " " + request.url + "\n";
  for (const auto& [name, value] : request.headers) {
    text += "[api] > " + name + ": " + TraceValue(name, value) + "\n";
  }
  text += TraceRequestBody(request, secrets);
  if (result) {
    text += "[api] < " + std::to_string(result->status) + " (" + std::to_string(ms) + " ms)\n";
    for (const auto& [name, value] : result->headers) {
      text += "[api] < " + name + ": " + TraceValue(name, value) + "\n";
    }
    if (!result->body.empty()) text += TraceBodyLines("[api] < ", result->body, secrets);
  } else {
    text += "[api] < failed after " + std::to_string(ms) + " ms: " + result.error().text() + "\n";
  }
  if (secrets != nullptr) text = secrets->Apply(text);
  out << term::Printable(text, kTraceEscaping) << std::flush;
}

}  // namespace

std::string TraceValue(std::string_view name, std::string_view value) {
  return CredentialName(name) ? std::string(mask::kMasked) : std::string(value);
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string wanted = format::Lower(name);
  for (const auto& [key, value] : headers) {
    if (format::Lower(key) == wanted) return value;
  }
  return "";
}

std::optional<std::chrono::seconds> RetryAfter(const Headers& headers, std::int64_t unix_now) {
  constexpr std::int64_t kDay = 24 * 60 * 60;
  const std::string value(format::TrimSpace(HeaderValue(headers, "Retry-After")));
  if (value.empty()) return std::nullopt;
  std::int64_t seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (error == std::errc() && end == value.data() + value.size()) {
    if (seconds < 0 || seconds > kDay) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  std::tm when{};
  const char* rest = ::strptime(value.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &when);
  if (rest == nullptr || *rest != '\0') return std::nullopt;
  const std::int64_t at = ::timegm(&when);
  if (at <= unix_now) return std::chrono::seconds(0);
  if (at - unix_now > kDay) return std::nullopt;
  return std::chrono::seconds(at - unix_now);
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  value = format::TrimSpace(value);
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return length;
}

std::optional<std::uint64_t> ContentLength(const Headers& headers) {
  return ParseContentLength(HeaderValue(headers, "Content-Length"));
}

namespace {

// Why the CA file or directory a variable names cannot be used; empty when it
// can. libcurl would open a FIFO or a device named there and wait on it, so
// only a regular file (a directory for SSL_CERT_DIR) is handed over. stat
// never blocks.
std::string caProblem(std::string_view variable, const std::string& path, bool directory) {
  if (path.empty()) return "";
  struct stat st {};
  const std::string named = std::string(variable) + " names " + format::Quote(path);
  if (::stat(path.c_str(), &st) != 0) return named + ": " + fs::ErrnoText(errno);
  if (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) return "";
  return named + ", which is not a " + (directory ? "directory" : "regular file");
}

}  // namespace

SessionOptions SessionOptions::FromEnvironment(const env::Environment& environment,
                                               std::ostream& err) {
  SessionOptions options;
  const char* ca_variable = "SSL_CERT_FILE";
  options.ca_file = environment.Get(ca_variable);
  if (options.ca_file.empty()) {
    ca_variable = "CURL_CA_BUNDLE";
    options.ca_file = environment.Get(ca_variable);
  }
  options.ca_dir = environment.Get("SSL_CERT_DIR");
  options.ca_problem = caProblem(ca_variable, options.ca_file, false);
  if (options.ca_problem.empty())
    options.ca_problem = caProblem("SSL_CERT_DIR", options.ca_dir, true);
  // A comma-separated list of topics; "1", "true" and "api" turn on the
  // request trace.
  if (ParseDebugSetting(environment.Get("LUMORA_DEBUG")).trace) options.trace = &err;
  options.warnings = &err;
  // An escape hatch for middleboxes that break HTTP/2.
  if (format::TrimSpace(environment.Get("LUMORA_HTTP_VERSION")) == "1.1") {
    options.http_version = HttpVersion::kHttp11;
  }
  // A whole number of retries; anything else leaves them off.
  const std::string retries(format::TrimSpace(environment.Get("LUMORA_MAX_RETRIES")));
  int count = 0;
  const auto [end, ec] = std::from_chars(retries.data(), retries.data() + retries.size(), count);
  if (!retries.empty() && ec == std::errc() && end == retries.data() + retries.size() &&
      count >= 0 && count <= kMaxRetriesAllowed) {
    options.retry.max_retries = count;
  }
  return options;
}

// One request from its start to its outcome, over as many attempts as the
// retry policy allows. libcurl's callbacks get a pointer to it.
struct TransferState {
  std::optional<Request> owned;  // Start's copy; Send points at its caller's
  const Request* request = nullptr;
  Completion on_done;
  std::string prefix;  // `Get "URL": `
  std::optional<Result<Response>> outcome;
  bool cancelled = false;

  // The attempt in flight.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Response response;
  std::optional<Error> failure;  // set by a callback or the stall check that stopped it
  bool stalled = false;
  bool body_started = false;  // the first body byte of this attempt arrived
  bool to_sink = false;       // this attempt's body goes to the sink
  bool resuming = false;      // this attempt asked for the rest with Range
  std::uint64_t sent = 0;     // bytes read from the source in this attempt
  std::chrono::steady_clock::time_point attempt_started;
  std::chrono::steady_clock::time_point last_byte;
  // libcurl was about to send the request on a ready connection: from here
  // on it may have reached the server.
  bool request_sent = false;
  long redirects_at_send = 0;
  // libcurl said the server refused the stream unprocessed (HTTP/2), the one
  // case where it may send a sent request again.
  bool refused_stream = false;

  // Across attempts.
  int attempt = 1;
  long connections = 0;
  bool source_read = false;           // the source gave bytes in some attempt
  std::uint64_t delivered = 0;        // bytes the sink has taken
  std::optional<Response> sink_head;  // the head the sink is shown
  std::chrono::steady_clock::time_point retry_at;
  std::weak_ptr<TransferState> self;
  std::string origin;     // scheme://host:port, whose connections carry it
  bool admitted = false;  // counted against its origin's capacity
};

namespace {

std::unexpected<Error> tooLarge(const Request& request) {
  return Fail(ErrorKind::kTooLarge,
              "answer too large (over " + sizeText(request.max_body_bytes) + ")");
}

// Decides, at the first body byte of an attempt, whether the body goes to
// the sink; a resumed download goes on where it stopped or starts over.
Status openBody(TransferState& t) {
  const Request& request = *t.request;
  if (!request.sink || !is2xx(t.response.status)) return {};
  if (t.resuming) {
    if (t.response.status == 206) {
      if (!rangeStartsAt(HeaderValue(t.response.headers, "Content-Range"), t.delivered)) {
        return Fail(ErrorKind::kProtocol, "the server resumed the download at another byte");
      }
      t.to_sink = true;
      return {};
    }
    // The server ignored the Range: what the sink holds is dropped and the
    // download starts over, so nothing is appended to a partial copy.
    if (!request.rewind) return Fail("the download cannot start over");
    LUMORA_TRY(request.rewind());
    t.delivered = 0;
    t.resuming = false;
  }
  t.sink_head = Response{t.response.status, t.response.headers, "", 0, 0, 1};
  t.to_sink = true;
  return {};
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TransferState*>(user);
  const std::string_view chunk(data, size * count);
  t.last_byte = std::chrono::steady_clock::now();
  if (!t.body_started) {
    t.body_started = true;
    if (Status opened = openBody(t); !opened) {
      t.failure = std::move(opened).error();
      return 0;
    }
  }
  if (t.to_sink) {
    if (Status taken = t.request->sink(*t.sink_head, chunk); !taken) {
      t.failure = std::move(taken).error();
      return 0;
    }
    t.delivered += chunk.size();
    return chunk.size();
  }
  std::string& body = t.response.body;
  if (chunk.size() > t.request->max_body_bytes - body.size()) {
    t.failure = tooLarge(*t.request).error();
    return 0;
  }
  body.append(chunk);
  return chunk.size();
}

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TransferState*>(user);
  const std::uint64_t left = t.request->source_length - t.sent;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (room == 0) return 0;
  t.source_read = true;
  Result<std::size_t> read = t.request->source(buffer, room);
  if (!read) {
    t.failure = std::move(read).error();
    return CURL_READFUNC_ABORT;
  }
  t.sent += std::min(*read, room);
  return std::min(*read, room);
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<TransferState*>(user);
  t.last_byte = std::chrono::steady_clock::now();
  Response& response = t.response;
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or a 100 Continue).
    response.headers.clear();
    response.status = statusOfLine(line);
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(line.substr(0, colon));
  std::string value(format::TrimSpace(line.substr(colon + 1)));
  const bool streamed = t.request->sink && is2xx(response.status);
  if (!streamed && format::Lower(name) == "content-length") {
    const std::uint64_t length = ParseContentLength(value).value_or(0);
    // A redirect's own body is never kept; only the final answer counts.
    const bool redirect = response.status >= 300 && response.status < 400;
    if (!redirect && length > t.request->max_body_bytes) {
      t.failure = tooLarge(*t.request).error();
      return 0;
    }
    // Large answers (Base64 pictures, archives) are read in one allocation.
    if (!redirect && length > response.body.capacity()) {
      response.body.reserve(length);
      memory::AdviseHugePages(response.body.data(), response.body.capacity());
    }
  }
  response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

bool isIdempotent(const Request& request) {
  return (request.method == "GET" || request.method == "HEAD") && !request.source;
}

// libcurl calls this when the request is about to leave on a ready
// connection. A second call in one attempt that is neither a redirect nor
// the resend of a stream the server refused is libcurl sending a request
// again because its reused connection died without an answer: the server
// may have taken it, so only a GET goes again.
int beforeSend(void* user, char*, char*, int, int) {
  TransferState& t = *static_cast<TransferState*>(user);
  const Request& request = *t.request;
  long redirects = 0;
  curl().easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
  if (t.request_sent) {
    const bool redirect = redirects != t.redirects_at_send;
    if (!redirect && !t.refused_stream && !isIdempotent(request)) {
      t.failure = Error("the connection closed after the request was sent, without an answer")
                      .SetKind(ErrorKind::kNetwork);
      return CURL_PREREQFUNC_ABORT;
    }
    t.refused_stream = false;
    t.redirects_at_send = redirects;
    return CURL_PREREQFUNC_OK;
  }
  if (request.on_send) {
    if (auto ready = request.on_send(); !ready) {
      t.failure = std::move(ready).error();
      return CURL_PREREQFUNC_ABORT;
    }
  }
  t.request_sent = true;
  t.redirects_at_send = redirects;
  return CURL_PREREQFUNC_OK;
}

// Watches libcurl's notes on a request that must not be sent twice for the
// one resend that is safe: a stream the server refused without processing it.
int watchNotes(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type != CURLINFO_TEXT) return 0;
  constexpr std::string_view kRefused = "REFUSED_STREAM";
  if (std::string_view(data, size).starts_with(kRefused)) {
    static_cast<TransferState*>(user)->refused_stream = true;
  }
  return 0;
}

// The origin ("https://host:port") a URL's connections belong to.
std::string originOf(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const auto end = url.find_first_of("/?#", scheme + 3);
  return format::Lower(url.substr(0, end));
}

// The failures after which a request may be sent again: the connection was
// refused, reset, cut or timed out, or its HTTP/2 stream or session failed.
bool retryableCode(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct Session::Impl {
  SessionOptions options;
  std::recursive_mutex mutex;
  CURLM* multi = nullptr;
  std::vector<CURL*> idle;  // easy handles kept for the next transfer
  std::unordered_map<TransferState*, std::shared_ptr<TransferState>> active;
  std::vector<std::shared_ptr<TransferState>> waiting;  // for a retry's time
  // Started, waiting for room on their origin's connections; nothing of
  // them has been sent and their time limits have not started.
  std::unordered_map<std::string, std::deque<std::shared_ptr<TransferState>>> queued;
  std::size_t queued_count = 0;
  std::unordered_map<std::string, long> carried;        // admitted transfers by origin
  std::unordered_map<std::string, bool> speaks_http11;  // origins that answered over HTTP/1.x
  std::vector<std::shared_ptr<TransferState>> ready;    // done, completion not yet told
  std::uint64_t told = 0;                               // outcomes told so far
  // RunFor's limit: no wait inside the run loop goes past it.
  std::optional<std::chrono::steady_clock::time_point> wake_by;
  // RunFor's other input: the descriptor watched beside the transfers, and
  // whether it has been seen readable.
  int watch_fd = -1;
  bool watch_ready = false;
  std::minstd_rand random{std::random_device{}()};

  ~Impl() {
    if (multi == nullptr) return;  // libcurl was never needed
    const Curl& c = curl();
    for (auto& [state, owner] : active) {
      c.multi_remove_handle(multi, state->easy);
      c.easy_cleanup(state->easy);
      if (state->header_list != nullptr) c.slist_free_all(state->header_list);
    }
    for (CURL* easy : idle) c.easy_cleanup(easy);
    c.multi_cleanup(multi);
  }

  const RetryPolicy& policyOf(const TransferState& t) const {
    return t.request->retry ? *t.request->retry : options.retry;
  }

  bool nothingLeft() const { return active.empty() && waiting.empty() && queued_count == 0; }

  // How many requests an origin's connections carry at once: one per
  // connection over HTTP/1.1, a server's usual stream limit over HTTP/2.
  long capacityOf(const std::string& origin) const {
    constexpr long kStreamsPerConnection = 100;
    if (options.http_version == HttpVersion::kHttp11 || !origin.starts_with("https:")) {
      return options.max_host_connections;
    }
    const auto found = speaks_http11.find(origin);
    if (found != speaks_http11.end() && found->second) return options.max_host_connections;
    return options.max_host_connections * kStreamsPerConnection;
  }

  // Sends the transfer now when its origin has room, else queues it.
  void admit(const std::shared_ptr<TransferState>& t) {
    long& load = carried[t->origin];
    if (load >= capacityOf(t->origin)) {
      queued[t->origin].push_back(t);
      ++queued_count;
      return;
    }
    ++load;
    t->admitted = true;
    attach(t);
  }

  // Gives room that has come free to the queued transfers, oldest first.
  void admitQueued() {
    if (queued_count == 0) return;
    for (auto it = queued.begin(); it != queued.end();) {
      auto& line = it->second;
      while (!line.empty() && carried[it->first] < capacityOf(it->first)) {
        std::shared_ptr<TransferState> t = std::move(line.front());
        line.pop_front();
        --queued_count;
        ++carried[t->origin];
        t->admitted = true;
        attach(t);
      }
      it = line.empty() ? queued.erase(it) : std::next(it);
    }
  }

  // The transfer no longer takes room on its origin's connections.
  void release(TransferState& t) {
    if (!t.admitted) return;
    t.admitted = false;
    if (auto found = carried.find(t.origin); found != carried.end() && --found->second <= 0) {
      carried.erase(found);
    }
  }

  // Validates the request and sends its first attempt.
  void begin(const std::shared_ptr<TransferState>& t) {
    const Request& request = *t->request;
    t->prefix = methodWord(request.method) + " \"" + request.url + "\": ";
    t->origin = originOf(request.url);
    t->attempt_started = std::chrono::steady_clock::now();
    if (!curl().load_error.empty()) return refuse(*t, Fail(t->prefix + curl().load_error));
    if (!options.ca_problem.empty()) {
      return refuse(*t, Fail(ErrorKind::kCertificate, t->prefix + options.ca_problem));
    }
    for (const auto& [name, value] : request.headers) {
      if (breaksHeaderLine(name) || breaksHeaderLine(value) || name.find(':') != name.npos) {
        return refuse(*t, Fail(t->prefix + "refusing to send header " + format::Quote(name) +
                               ": it holds a line break, a NUL or a colon in its name"));
      }
    }
    admit(t);
  }

  // Ends a transfer that was never sent.
  void refuse(TransferState& t, Result<Response> failure) {
    release(t);
    if (!failure) failure.error().MarkNotSent();
    if (options.trace != nullptr) {
      trace(*options.trace, *t.request, failure,
            std::chrono::steady_clock::now() - t.attempt_started, options.secrets);
    }
    complete(t, std::move(failure));
  }

  void attach(const std::shared_ptr<TransferState>& shared) {
    const Curl& c = curl();
    TransferState& t = *shared;
    const Request& request = *t.request;
    if (multi == nullptr) {
      multi = c.multi_init();
      if (multi == nullptr) return refuse(t, Fail(t.prefix + "cannot create request"));
      c.multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
      c.multi_setopt(
          multi, CURLMOPT_PIPELINING,
          options.http_version == HttpVersion::kHttp11 ? CURLPIPE_NOTHING : CURLPIPE_MULTIPLEX);
    }
    CURL* h = nullptr;
    if (!idle.empty()) {
      h = idle.back();
      idle.pop_back();
      // Reset forgets the previous request's options; the connections, the
      // DNS cache and the TLS sessions stay with the multi handle.
      c.easy_reset(h);
    } else {
      h = c.easy_init();
    }
    if (h == nullptr) return refuse(t, Fail(t.prefix + "cannot create request"));

    const auto now = std::chrono::steady_clock::now();
    t.easy = h;
    t.response = Response{};
    t.failure.reset();
    t.stalled = false;
    t.body_started = false;
    t.to_sink = false;
    t.sent = 0;
    t.request_sent = false;
    t.redirects_at_send = 0;
    t.refused_stream = false;
    t.errbuf[0] = '\0';
    t.attempt_started = now;
    t.last_byte = now;

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      list = c.slist_append(list, (name + ": " + value).c_str());
    }
    if (t.resuming) {
      list = c.slist_append(list, ("Range: bytes=" + std::to_string(t.delivered) + "-").c_str());
      // Only the same copy may be resumed; a changed one is sent whole.
      const std::string etag = HeaderValue(t.sink_head->headers, "ETag");
      const std::string modified = HeaderValue(t.sink_head->headers, "Last-Modified");
      if (!etag.empty() && !etag.starts_with("W/") && !breaksHeaderLine(etag)) {
        list = c.slist_append(list, ("If-Range: " + etag).c_str());
      } else if (!modified.empty() && !breaksHeaderLine(modified)) {
        list = c.slist_append(list, ("If-Range: " + modified).c_str());
      }
    }
    // Suppress the headers libcurl would add on its own.
    if (!hasHeader(request.headers, "Accept")) list = c.slist_append(list, "Accept:");
    if (!hasHeader(request.headers, "Content-Type")) list = c.slist_append(list, "Content-Type:");
    list = c.slist_append(list, "Expect:");
    t.header_list = list;

    c.easy_setopt(h, CURLOPT_PRIVATE, static_cast<void*>(&t));
    c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_HTTPHEADER, list);
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    c.easy_setopt(h, CURLOPT_PREREQFUNCTION, &beforeSend);
    c.easy_setopt(h, CURLOPT_PREREQDATA, &t);
    if (!isIdempotent(request)) {
      // libcurl tells a refused stream only in its notes.
      c.easy_setopt(h, CURLOPT_DEBUGFUNCTION, &watchNotes);
      c.easy_setopt(h, CURLOPT_DEBUGDATA, &t);
      c.easy_setopt(h, CURLOPT_VERBOSE, 1L);
    }
    // A streamed answer may be tens of megabytes: read it in larger pieces
    // than libcurl's 16 KiB, so that it takes fewer reads and wake-ups.
    if (request.sink) c.easy_setopt(h, CURLOPT_BUFFERSIZE, kStreamBufferBytes);
    if (options.http_version == HttpVersion::kHttp11) {
      c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    } else {
      c.easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
      // Wait for a connection that may carry several streams rather than
      // opening one per request.
      if (request.url.starts_with("https:")) c.easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
    }
    if (!options.ca_file.empty()) c.easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    if (!options.ca_dir.empty()) c.easy_setopt(h, CURLOPT_CAPATH, options.ca_dir.c_str());
    long timeout_ms = request.timeout_ms;
    if (request.deadline) {
      const long left = std::max<long>(
          1,
          std::chrono::duration_cast<std::chrono::milliseconds>(*request.deadline - now).count());
      timeout_ms = timeout_ms > 0 ? std::min(timeout_ms, left) : left;
    }
    if (timeout_ms > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (request.method == "GET" && !request.source) {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") {
        c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      if (request.source) {
        c.easy_setopt(h, CURLOPT_POST, 1L);
        c.easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
        c.easy_setopt(h, CURLOPT_READDATA, &t);
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                      static_cast<curl_off_t>(request.source_length));
      } else if (request.method == "POST" || !request.body.empty()) {
        c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }
    if (c.multi_add_handle(multi, h) != CURLM_OK) {
      detach(t);
      return refuse(t, Fail(t.prefix + "cannot start request"));
    }
    active.emplace(&t, shared);
  }

  // Takes the attempt's handle off the engine and keeps it for reuse.
  void detach(TransferState& t) {
    const Curl& c = curl();
    if (t.easy == nullptr) return;
    c.multi_remove_handle(multi, t.easy);
    // The header list and the error buffer die with the attempt.
    c.easy_setopt(t.easy, CURLOPT_HTTPHEADER, nullptr);
    c.easy_setopt(t.easy, CURLOPT_ERRORBUFFER, nullptr);
    if (t.header_list != nullptr) c.slist_free_all(t.header_list);
    t.header_list = nullptr;
    idle.push_back(t.easy);
    t.easy = nullptr;
  }

  // The attempt ended with `code`: its outcome, then a retry or the end.
  void finish(TransferState& t, CURLcode code) {
    const Curl& c = curl();
    std::shared_ptr<TransferState> owner = active.at(&t);
    active.erase(&t);
    long status = 0;
    long version = 0;
    long connects = 0;
    c.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    c.easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &version);
    c.easy_getinfo(t.easy, CURLINFO_NUM_CONNECTS, &connects);
    t.connections += connects;
    const std::string reason = t.errbuf[0] != '\0' ? t.errbuf : c.easy_strerror(code);
    detach(t);
    release(t);
    if (code == CURLE_OK && t.origin.starts_with("https:")) {
      speaks_http11[t.origin] = version != CURL_HTTP_VERSION_2_0;
    }

    Result<Response> result = [&]() -> Result<Response> {
      if (t.failure) return Fail(Error::Wrap(t.prefix, std::move(*t.failure)));
      if (code != CURLE_OK) return Fail(Error(t.prefix + reason).SetKind(kindOf(code)));
      Response response = std::move(t.response);
      response.status = static_cast<int>(status);
      // A resumed download answers as the first attempt did.
      if (t.sink_head && status == 206 && t.resuming) {
        response.status = t.sink_head->status;
        response.headers = t.sink_head->headers;
      }
      response.http_version = version == CURL_HTTP_VERSION_2_0   ? 2
                              : version == CURL_HTTP_VERSION_1_1 ? 11
                              : version == CURL_HTTP_VERSION_1_0 ? 10
                                                                 : version;
      return response;
    }();
    if (!result && !t.request_sent) result.error().MarkNotSent();
    if (options.trace != nullptr) {
      trace(*options.trace, *t.request, result,
            std::chrono::steady_clock::now() - t.attempt_started, options.secrets);
    }
    if (auto wait = retryWait(t, result, code)) {
      const RetryPolicy& policy = policyOf(t);
      std::string cause =
          result ? t.prefix + "HTTP " + std::to_string(result->status) : result.error().text();
      if (options.secrets != nullptr) cause = options.secrets->Apply(cause);
      ++t.attempt;
      t.resuming = t.delivered > 0;
      t.retry_at = std::chrono::steady_clock::now() + *wait;
      if (options.warnings != nullptr) {
        char delay[32];
        std::snprintf(delay, sizeof delay, "%.1f", std::chrono::duration<double>(*wait).count());
        *options.warnings << term::Printable("warning: " + cause + "; retrying in " + delay +
                                                 " s (attempt " + std::to_string(t.attempt) +
                                                 " of " + std::to_string(policy.max_retries + 1) +
                                                 ")\n",
                                             kTraceEscaping)
                          << std::flush;
      }
      waiting.push_back(std::move(owner));
      return;
    }
    complete(t, std::move(result));
  }

  // How long to wait before sending the request again, or nothing when it
  // is not sent again.
  std::optional<std::chrono::milliseconds> retryWait(const TransferState& t,
                                                     const Result<Response>& result,
                                                     CURLcode code) {
    const RetryPolicy& policy = policyOf(t);
    const Request& request = *t.request;
    if (t.cancelled || t.attempt > policy.max_retries) return std::nullopt;
    const bool idempotent = isIdempotent(request);
    // A sent body cannot be sent again unless it is kept whole.
    if (!idempotent && t.source_read) return std::nullopt;
    if (result) {
      const int status = result->status;
      if (std::find(policy.statuses.begin(), policy.statuses.end(), status) ==
          policy.statuses.end()) {
        return std::nullopt;
      }
      // The server says it did not take the request.
      const bool not_taken =
          status == 429 || (status == 503 && !HeaderValue(result->headers, "Retry-After").empty());
      if (!idempotent && !not_taken) return std::nullopt;
    } else {
      if (t.failure && !t.stalled) return std::nullopt;  // the caller's or a cap's refusal
      if (!t.stalled && !retryableCode(code)) return std::nullopt;
      // Only a request that never left may go again.
      if (!idempotent && (t.stalled || t.request_sent)) return std::nullopt;
    }
    std::chrono::milliseconds wait{0};
    // A wait of none, or one that makes no sense, leaves the backoff to apply.
    std::optional<std::chrono::seconds> asked;
    if (result) asked = RetryAfter(result->headers, std::time(nullptr));
    if (asked && asked->count() > 0) {
      wait = std::min<std::chrono::milliseconds>(*asked, policy.max_retry_after);
    } else {
      auto base = policy.first_delay;
      for (int i = 1; i < t.attempt && base < policy.max_delay; ++i) base *= 2;
      base = std::min(base, policy.max_delay);
      std::uniform_real_distribution<double> spread(1.0 - policy.jitter, 1.0 + policy.jitter);
      wait = std::chrono::milliseconds(
          static_cast<long long>(static_cast<double>(base.count()) * spread(random)));
    }
    if (request.deadline && std::chrono::steady_clock::now() + wait >= *request.deadline) {
      return std::nullopt;
    }
    return wait;
  }

  void complete(TransferState& t, Result<Response> result) {
    if (result) {
      result->attempts = t.attempt;
      result->connections_opened = t.connections;
    }
    t.outcome = std::move(result);
    // The completion is told from the run loop, never from inside libcurl.
    if (auto owner = t.self.lock()) ready.push_back(std::move(owner));
  }

  // Tells the completions of the finished transfers.
  void tellReady() {
    while (!ready.empty()) {
      std::vector<std::shared_ptr<TransferState>> done;
      done.swap(ready);
      for (auto& t : done) {
        ++told;
        if (t->on_done) {
          Completion on_done = std::move(t->on_done);
          on_done(*t->outcome);
        }
      }
    }
  }

  // Sends the retries whose time has come.
  void startDue() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<TransferState>> due;
    std::erase_if(waiting, [&](const std::shared_ptr<TransferState>& t) {
      if (t->retry_at > now) return false;
      due.push_back(t);
      return true;
    });
    for (auto& t : due) admit(t);
  }

  // Ends the attempts that have received nothing for longer than their
  // stall limit.
  void checkStalls() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<TransferState*> stalled;
    for (auto& [state, owner] : active) {
      const long limit = state->request->stall_timeout_ms;
      if (limit > 0 && now - state->last_byte >= std::chrono::milliseconds(limit)) {
        stalled.push_back(state);
      }
    }
    for (TransferState* t : stalled) {
      t->stalled = true;
      t->failure = Error("no data received for " + secondsText(t->request->stall_timeout_ms) + " s")
                       .SetKind(ErrorKind::kTimeout);
      finish(*t, CURLE_OPERATION_TIMEDOUT);
    }
  }

  // How long the loop may sleep before something is due.
  long pollWait() const {
    const Curl& c = curl();
    long wait = 1000;
    if (!active.empty()) {
      long curl_wait = -1;
      c.multi_timeout(multi, &curl_wait);
      if (curl_wait >= 0) wait = std::min(wait, curl_wait);
      for (const auto& [state, owner] : active) {
        if (state->request->stall_timeout_ms > 0) wait = std::min(wait, 50L);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& t : waiting) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(t->retry_at - now).count();
      wait = std::min<long>(wait, std::max<long>(0, left + 1));
    }
    if (wake_by) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wake_by - now).count();
      wait = std::min<long>(wait, std::max<long>(0, left));
    }
    return std::max(0L, wait);
  }

  template <class Done>
  void run(Done done) {
    const Curl& c = curl();
    for (;;) {
      tellReady();
      if (done() || nothingLeft()) return;
      startDue();
      admitQueued();
      bool finished = false;
      if (!active.empty()) {
        int running = 0;
        c.multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* message = c.multi_info_read(multi, &left)) {
          if (message->msg != CURLMSG_DONE) continue;
          char* state = nullptr;
          c.easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &state);
          finish(*reinterpret_cast<TransferState*>(state), message->data.result);
          finished = true;
        }
        checkStalls();
      }
      tellReady();
      if (done() || nothingLeft()) return;
      // A finished stream may leave its neighbours' answers read off the
      // connection already, where no poll sees them: drive them at once.
      if (finished) continue;
      const long wait = pollWait();
      if (!active.empty()) {
        curl_waitfd extra{};
        extra.fd = watch_fd;
        extra.events = CURL_WAIT_POLLIN;
        c.multi_poll(multi, watch_fd >= 0 ? &extra : nullptr, watch_fd >= 0 ? 1 : 0,
                     static_cast<int>(wait), nullptr);
        if (watch_fd >= 0 && extra.revents != 0) watch_ready = true;
      } else if (watch_fd >= 0) {
        pollfd one{watch_fd, POLLIN, 0};
        if (::poll(&one, 1, static_cast<int>(wait)) > 0) watch_ready = true;
      } else if (wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      }
    }
  }

  std::shared_ptr<TransferState> newState(Completion on_done) {
    auto t = std::make_shared<TransferState>();
    t->self = t;
    t->on_done = std::move(on_done);
    return t;
  }

  void cancel(TransferState& t) {
    if (t.outcome) return;
    t.cancelled = true;
    Result<Response> stopped = Fail(ErrorKind::kCancelled, t.prefix + "cancelled");
    if (t.easy != nullptr) {
      std::shared_ptr<TransferState> owner = active.at(&t);
      active.erase(&t);
      if (!t.request_sent) stopped.error().MarkNotSent();
      detach(t);
      release(t);
      return complete(t, std::move(stopped));
    }
    stopped.error().MarkNotSent();
    std::erase_if(waiting, [&](const std::shared_ptr<TransferState>& w) { return w.get() == &t; });
    if (auto found = queued.find(t.origin); found != queued.end()) {
      const auto before = found->second.size();
      std::erase_if(found->second,
                    [&](const std::shared_ptr<TransferState>& w) { return w.get() == &t; });
      queued_count -= before - found->second.size();
      if (found->second.empty()) queued.erase(found);
    }
    complete(t, std::move(stopped));
  }
};

bool Transfer::Done() const { return state_ && state_->outcome.has_value(); }

const Result<Response>& Transfer::Outcome() const { return *state_->outcome; }

Result<Response> Transfer::Take() { return std::move(*state_->outcome); }

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Session::~Session() = default;

Transfer Session::Start(Request request, Completion on_done) {
  std::lock_guard lock(impl_->mutex);
  auto t = impl_->newState(std::move(on_done));
  t->owned = std::move(request);
  t->request = &*t->owned;
  impl_->begin(t);
  return Transfer(t);
}

Result<Response> Session::Send(const Request& request) {
  std::lock_guard lock(impl_->mutex);
  auto t = impl_->newState({});
  t->request = &request;  // the caller waits here, so its request lives on
  impl_->begin(t);
  impl_->run([&] { return t->outcome.has_value(); });
  return std::move(*t->outcome);
}

void Session::Run(std::span<const Transfer> transfers) {
  std::lock_guard lock(impl_->mutex);
  impl_->run([&] {
    if (transfers.empty()) return impl_->nothingLeft();
    return std::all_of(transfers.begin(), transfers.end(),
                       [](const Transfer& t) { return t.Done(); });
  });
}

void Session::RunFor(std::chrono::nanoseconds most) {
  std::lock_guard lock(impl_->mutex);
  const auto until = std::chrono::steady_clock::now() + most;
  const std::uint64_t before = impl_->told;
  impl_->wake_by = until;
  // The first check comes before anything is driven: even with no time to
  // wait, the transfers move once.
  bool first = true;
  impl_->run([&] {
    if (impl_->told != before) return true;
    const bool checked_before = !first;
    first = false;
    return checked_before && std::chrono::steady_clock::now() >= until;
  });
  impl_->wake_by.reset();
}

bool Session::RunFor(std::chrono::nanoseconds most, int watch_fd) {
  std::lock_guard lock(impl_->mutex);
  const auto until = std::chrono::steady_clock::now() + most;
  if (impl_->nothingLeft()) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(most).count();
    pollfd one{watch_fd, POLLIN, 0};
    return ::poll(&one, 1, static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30))) > 0;
  }
  const std::uint64_t before = impl_->told;
  impl_->wake_by = until;
  impl_->watch_fd = watch_fd;
  impl_->watch_ready = false;
  bool first = true;
  impl_->run([&] {
    if (impl_->told != before || impl_->watch_ready) return true;
    const bool checked_before = !first;
    first = false;
    return checked_before && std::chrono::steady_clock::now() >= until;
  });
  impl_->wake_by.reset();
  impl_->watch_fd = -1;
  const bool ready = impl_->watch_ready;
  impl_->watch_ready = false;
  if (ready) return true;
  pollfd one{watch_fd, POLLIN, 0};
  return ::poll(&one, 1, 0) > 0;
}

void Session::Cancel(const Transfer& transfer) {
  if (!transfer.state_) return;
  std::lock_guard lock(impl_->mutex);
  impl_->cancel(*transfer.state_);
}

ErrorKind KindOfStatus(long status) {
  switch (status) {
    case 401:
      return ErrorKind::kUnauthorized;
    case 404:
      return ErrorKind::kNotFound;
    case 413:
      return ErrorKind::kTooLarge;
    default:
      return ErrorKind::kOther;
  }
}

}  // namespace lumora::http

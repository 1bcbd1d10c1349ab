#include "platform/http.hpp"
#include "platform/http_trace.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>

#include "platform/dynlib.hpp"
#include "platform/env.hpp"
#include "platform/format.hpp"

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
                    dynlib::LoadSymbol(lib, "curl_slist_free_all", c.slist_free_all);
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

namespace {

const char kAllowedProtocols[] = "http,https";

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

constexpr std::string_view kAbortedByReceiver = "transfer stopped by the receiver";

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  const Request* request;
  Response* response;
  std::optional<Error> failure;  // set by a callback that stopped the transfer
  std::uint64_t sent = 0;
  std::chrono::steady_clock::time_point last_byte = std::chrono::steady_clock::now();
};

long stallSeconds(const Request& request) {
  if (request.stall_timeout_s > 0) return request.stall_timeout_s;
  if (request.stall_timeout_ms > 0) return std::max(1L, request.stall_timeout_ms / 1000);
  return 0;
}

// libcurl calls this about once a second, and more often while data flows.
// Its own low-speed check averages over several seconds; a stall is simply
// the time since the last byte.
int checkStall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  const long seconds = stallSeconds(*transfer->request);
  if (std::chrono::steady_clock::now() - transfer->last_byte < std::chrono::seconds(seconds)) {
    return 0;
  }
  transfer->failure =
      Error("no data received for " + std::to_string(seconds) + " s").SetKind(ErrorKind::kTimeout);
  return 1;
}

std::unexpected<Error> tooLarge(const Request& request) {
  return Fail(ErrorKind::kTooLarge,
              "answer too large (over " + sizeText(request.max_body_bytes) + ")");
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view chunk(data, size * count);
  transfer->last_byte = std::chrono::steady_clock::now();
  if (transfer->request->on_body) {
    if (!transfer->request->on_body(*transfer->response, chunk)) {
      transfer->failure = Error(std::string(kAbortedByReceiver)).SetKind(ErrorKind::kCancelled);
      return 0;
    }
    return chunk.size();
  }
  if (transfer->request->sink) {
    if (Status taken = transfer->request->sink(*transfer->response, chunk); !taken) {
      transfer->failure = std::move(taken).error();
      return 0;
    }
    return chunk.size();
  }
  std::string& body = transfer->response->body;
  if (chunk.size() > transfer->request->max_body_bytes - body.size()) {
    transfer->failure = tooLarge(*transfer->request).error();
    return 0;
  }
  body.append(chunk);
  return chunk.size();
}

size_t readBody(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->request->body_source) {
    const std::size_t wrote = transfer->request->body_source(buffer, size * count);
    transfer->sent += wrote;
    return wrote;
  }
  const std::uint64_t left = transfer->request->source_length - transfer->sent;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (room == 0) return 0;
  Result<std::size_t> read = transfer->request->source(buffer, room);
  if (!read) {
    transfer->failure = std::move(read).error();
    return CURL_READFUNC_ABORT;
  }
  transfer->sent += std::min(*read, room);
  return std::min(*read, room);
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

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_byte = std::chrono::steady_clock::now();
  Response& response = *transfer->response;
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
  const bool streamed = transfer->request->sink || transfer->request->on_body;
  if (!streamed && format::Lower(name) == "content-length") {
    std::uint64_t length = 0;
    try {
      length = std::stoull(value);
    } catch (...) {
    }
    // A redirect's own body is never kept; only the final answer counts.
    const bool redirect = response.status >= 300 && response.status < 400;
    if (!redirect && length > transfer->request->max_body_bytes) {
      transfer->failure = tooLarge(*transfer->request).error();
      return 0;
    }
    // Large answers (Base64 pictures) are read in one allocation.
    if (!redirect && length > response.body.capacity()) response.body.reserve(length);
  }
  response.headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

// The trace goes to a terminal: control characters other than newline are
// written as \xNN so that a URL or header from a server cannot drive it.
std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void trace(std::ostream& out, const Request& request, const Result<Response>& result,
           std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  std::string text = "[api] " + request.method + " " + request.url + "\n";
  for (const auto& [name, value] : request.headers) {
    text += "[api] > " + name + ": " + TraceValue(name, value) + "\n";
  }
  text += TraceRequestBody(request);
  if (result) {
    text += "[api] < " + std::to_string(result->status) + " (" + std::to_string(ms) + " ms)\n";
    for (const auto& [name, value] : result->headers) {
      text += "[api] < " + name + ": " + TraceValue(name, value) + "\n";
    }
    if (!result->body.empty()) text += TraceBodyLines("[api] < ", result->body);
  } else {
    text += "[api] < failed after " + std::to_string(ms) + " ms: " + result.error().text() + "\n";
  }
  out << printable(text) << std::flush;
}

}  // namespace

std::string TraceValue(std::string_view name, std::string_view value) {
  const std::string lower = format::Lower(name);
  for (const char* secret :
       {"authorization", "token", "key", "secret", "password", "cookie", "session"}) {
    if (lower.find(secret) != std::string::npos) return "[masked]";
  }
  return std::string(value);
}

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string wanted = format::Lower(name);
  for (const auto& [key, value] : headers) {
    if (format::Lower(key) == wanted) return value;
  }
  return "";
}

bool AbortedByReceiver(const Error& error) {
  return error.Is(ErrorKind::kCancelled) && error.text().ends_with(kAbortedByReceiver);
}

SessionOptions SessionOptions::FromEnvironment() {
  SessionOptions options;
  options.ca_file = env::Get("SSL_CERT_FILE");
  if (options.ca_file.empty()) options.ca_file = env::Get("CURL_CA_BUNDLE");
  options.ca_dir = env::Get("SSL_CERT_DIR");
  if (ParseDebugSetting(env::Get("LUMORA_DEBUG")).trace) options.trace = &std::cerr;
  return options;
}

struct Session::Impl {
  SessionOptions options;
  std::mutex mutex;
  CURL* handle = nullptr;
};

Session::Session(SessionOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

Session::~Session() {
  if (impl_->handle != nullptr) curl().easy_cleanup(impl_->handle);
}

Result<Response> Session::Send(const Request& request) {
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard lock(impl_->mutex);
  auto result = [&]() -> Result<Response> {
    const Curl& c = curl();
    const std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
    if (!c.load_error.empty()) return Fail(prefix + c.load_error);
    for (const auto& [name, value] : request.headers) {
      if (breaksHeaderLine(name) || breaksHeaderLine(value) || name.find(':') != name.npos) {
        return Fail(prefix + "refusing to send header " + format::Quote(name) +
                    ": it holds a line break, a NUL or a colon in its name");
      }
    }
    if (impl_->handle == nullptr) impl_->handle = c.easy_init();
    if (impl_->handle == nullptr) return Fail(prefix + "cannot create request");
    CURL* h = impl_->handle;
    // Reset forgets the previous request's options but keeps the connection
    // cache, the DNS cache and the TLS sessions.
    c.easy_reset(h);

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      list = c.slist_append(list, (name + ": " + value).c_str());
    }
    // Suppress the headers libcurl would add on its own.
    if (!hasHeader(request.headers, "Accept")) list = c.slist_append(list, "Accept:");
    if (!hasHeader(request.headers, "Content-Type")) list = c.slist_append(list, "Content-Type:");
    list = c.slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(c.slist_free_all)> headers(list, c.slist_free_all);

    Response response;
    Transfer transfer{&request, &response, std::nullopt};
    char errbuf[CURL_ERROR_SIZE] = {0};

    c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
    c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
    c.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
    c.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    if (!impl_->options.ca_file.empty()) {
      c.easy_setopt(h, CURLOPT_CAINFO, impl_->options.ca_file.c_str());
    }
    if (!impl_->options.ca_dir.empty()) {
      c.easy_setopt(h, CURLOPT_CAPATH, impl_->options.ca_dir.c_str());
    }
    if (request.timeout_ms > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    if (stallSeconds(request) > 0) {
      c.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      c.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &checkStall);
      c.easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }
    const bool streamed_upload = request.source || request.body_source;
    if (request.method == "GET" && !streamed_upload) {
      c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      if (request.method != "POST") {
        c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      if (streamed_upload) {
        const std::uint64_t length = request.source
                                         ? request.source_length
                                         : static_cast<std::uint64_t>(request.body_source_size);
        c.easy_setopt(h, CURLOPT_POST, 1L);
        c.easy_setopt(h, CURLOPT_READFUNCTION, &readBody);
        c.easy_setopt(h, CURLOPT_READDATA, &transfer);
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      } else if (request.method == "POST" || !request.body.empty()) {
        c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      }
    }

    const CURLcode code = c.easy_perform(h);
    // The header list and the error buffer die with this call.
    c.easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    c.easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (transfer.failure) {
      Error failure = std::move(*transfer.failure);
      return Fail(Error::Wrap(prefix, failure));
    }
    if (code != CURLE_OK) {
      std::string reason = errbuf[0] != '\0' ? errbuf : c.easy_strerror(code);
      return Fail(Error(prefix + reason).SetKind(kindOf(code)));
    }
    long status = 0;
    c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return response;
  }();
  if (impl_->options.trace != nullptr) {
    trace(*impl_->options.trace, request, result, std::chrono::steady_clock::now() - started);
  }
  return result;
}

Session& ProcessSession() {
  static Session session(SessionOptions::FromEnvironment());
  return session;
}

Result<Response> Send(const Request& request) { return ProcessSession().Send(request); }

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

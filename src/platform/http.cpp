#include "platform/http.hpp"

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/dynlib.hpp"
#include "platform/format.hpp"

namespace lumora::http {
namespace {

// libcurl and its dependency tree cost several milliseconds to map at start-up,
// so it is loaded only when the first request is made.
struct Curl {
  decltype(&curl_easy_init) easy_init = nullptr;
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

constexpr std::string_view kAbortedByReceiver = "transfer stopped by the receiver";

struct Sink {
  Response* response;
  const Request* request;
  CURL* handle;
  bool reserved = false;
  bool status_known = false;
  bool aborted = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (sink->request->on_body) {
    if (!sink->status_known) {
      long status = 0;
      curl().easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
      sink->response->status = static_cast<int>(status);
      sink->status_known = true;
    }
    if (!sink->request->on_body(*sink->response, std::string_view(data, size * count))) {
      sink->aborted = true;
      return 0;  // makes libcurl stop with a write error
    }
    return size * count;
  }
  sink->response->body.append(data, size * count);
  return size * count;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or a 100 Continue).
    sink->response->headers.clear();
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name(line.substr(0, colon));
  std::string value(format::TrimSpace(line.substr(colon + 1)));
  if (!sink->reserved && !sink->request->on_body && format::Lower(name) == "content-length") {
    // Large answers (Base64 pictures) are read in one allocation.
    try {
      sink->response->body.reserve(std::stoull(value));
      sink->reserved = true;
    } catch (...) {
    }
  }
  sink->response->headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

}  // namespace

std::string HeaderValue(const Headers& headers, std::string_view name) {
  const std::string wanted = format::Lower(name);
  for (const auto& [key, value] : headers) {
    if (format::Lower(key) == wanted) return value;
  }
  return "";
}

bool AbortedByReceiver(const Error& error) { return error.text().ends_with(kAbortedByReceiver); }

Result<Response> Send(const Request& request) {
  const Curl& c = curl();
  const std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
  if (!c.load_error.empty()) return Fail(prefix + c.load_error);

  std::unique_ptr<CURL, decltype(c.easy_cleanup)> handle(c.easy_init(), c.easy_cleanup);
  if (!handle) return Fail(prefix + "cannot create request");
  CURL* h = handle.get();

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
  Sink sink{&response, &request, h};
  char errbuf[CURL_ERROR_SIZE] = {0};

  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, &writeBody);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, &writeHeader);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  if (request.timeout_ms > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
  if (request.stall_timeout_ms > 0) {
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, request.stall_timeout_ms / 1000));
  }
  if (request.on_body) {
    c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  if (request.method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method != "POST") c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }

  const CURLcode code = c.easy_perform(h);
  if (code != CURLE_OK) {
    std::string reason = errbuf[0] != '\0' ? errbuf : c.easy_strerror(code);
    if (sink.aborted) reason = kAbortedByReceiver;
    Error error(prefix + reason);
    error.SetTimeout(code == CURLE_OPERATION_TIMEDOUT);
    return Fail(std::move(error));
  }
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = static_cast<int>(status);
  return response;
}

}  // namespace lumora::http

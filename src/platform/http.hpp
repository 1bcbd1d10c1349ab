#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

// The HTTP client: one blocking request at a time.
namespace lumora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; no other header is added except Host and Content-Length.
  Headers headers;
  std::string body;
  // When set, the request body is produced in pieces instead of taken from
  // `body`: each call fills at most `size` bytes of `buffer` and returns how
  // many it wrote. It must produce exactly `body_source_size` bytes in all.
  std::function<std::size_t(char* buffer, std::size_t size)> body_source;
  std::int64_t body_source_size = 0;
  // When set, the answer's body is handed over piece by piece as it arrives
  // instead of being collected in Response::body. `status` is the answer's
  // HTTP status and `expected_size` its Content-Length (-1 when not given).
  // Returning false aborts the transfer with the error `aborted`.
  std::function<bool(int status, std::int64_t expected_size, std::string_view piece)> body_sink;
  // Overall time-out for connection, headers and body; 0 means none.
  long timeout_ms = 0;
};

struct Response {
  int status = 0;
  Headers headers;  // as received, names as the server wrote them
  std::string body;
};

// Sends the request, following up to 10 redirects, and reads the whole body.
// A transport failure (including the time-out) is an error whose text reads
// like `Get "URL": reason` and whose IsTimeout() tells a time-out apart.
Result<Response> Send(const Request& request);

// Loads libcurl if that has not been done yet; fails when it cannot be
// loaded, with the text that Send's failures then carry.
Status Load();

}  // namespace lumora::http

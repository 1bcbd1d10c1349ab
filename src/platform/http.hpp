#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

// The HTTP client: one blocking request at a time.
namespace lumora::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent in this order; no other header is added except Host and Content-Length.
  Headers headers;
  std::string body;
  // Overall time-out for connection, headers and body; 0 means none.
  long timeout_ms = 0;
  // Fails the transfer when less than one byte a second arrives for this
  // long; 0 means never. For downloads whose total time cannot be bounded.
  long stall_timeout_ms = 0;
  // When set, the final answer's body is handed over piece by piece (with
  // the status and headers already filled in) instead of being collected,
  // and only http and https are followed; returning false aborts the transfer.
  std::function<bool(const Response& head, std::string_view chunk)> on_body;
};

struct Response {
  int status = 0;
  Headers headers;  // as received, names as the server wrote them
  std::string body;
};

// The value of the first header with that name (compared case-insensitively);
// empty when there is none.
std::string HeaderValue(const Headers& headers, std::string_view name);

// Whether `error` came from an on_body callback that returned false.
bool AbortedByReceiver(const Error& error);

// Sends the request, following up to 10 redirects, and reads the whole body.
// A transport failure (including the time-out) is an error whose text reads
// like `Get "URL": reason` and whose IsTimeout() tells a time-out apart.
Result<Response> Send(const Request& request);

// Loads libcurl if that has not been done yet; fails when it cannot be
// loaded, with the text that Send's failures then carry.
Status Load();

}  // namespace lumora::http

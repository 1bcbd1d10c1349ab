#pragma once

#include <string>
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

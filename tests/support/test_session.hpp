#pragma once

#include <string>
#include <utility>

#include "platform/http.hpp"

namespace lumora::testing {

// The session the in-process tests send their requests through: one for the
// test program, as the program has one per run.
inline http::Session& TestSession() {
  static http::Session session;
  return session;
}

// A GET of `url` with every other setting at its default.
inline http::Request GetRequest(std::string url) {
  http::Request request;
  request.url = std::move(url);
  return request;
}

}  // namespace lumora::testing

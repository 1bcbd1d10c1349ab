#pragma once

#include "platform/http.hpp"

namespace lumora::testing {

// The session the in-process tests send their requests through: one for the
// test program, as the program has one per run.
inline http::Session& TestSession() {
  static http::Session session;
  return session;
}

}  // namespace lumora::testing

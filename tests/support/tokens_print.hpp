#pragma once

#include <ostream>

#include "config/file_store.hpp"

namespace lumora::config {

// Lets test failures show the three credentials.
inline void PrintTo(const Tokens& tokens, std::ostream* os) {
  *os << "{auth_token: \"" << tokens.auth_token << "\", refresh_token: \"" << tokens.refresh_token
      << "\", api_key: \"" << tokens.api_key << "\"}";
}

}  // namespace lumora::config

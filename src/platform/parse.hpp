#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

// Reading booleans and integers from command-line text, shared by the flags
// and the model parameters.
namespace lumora::parse {

// "1", "t", "T", "TRUE", "true", "True" and their "0"/"f"/"false" mirrors;
// nothing for any other text.
std::optional<bool> Bool(std::string_view text);

enum class IntError { kSyntax, kRange };

// A signed 64-bit integer with an optional sign. With base 10, decimal digits
// only. With base 0, the base comes from a prefix (0x, 0o, 0b, or a leading 0
// for octal) and single underscores may separate digits after a prefix.
// Fails with kSyntax for a malformed text and kRange outside the 64-bit range.
std::expected<std::int64_t, IntError> Int64(std::string_view text, int base);

}  // namespace lumora::parse

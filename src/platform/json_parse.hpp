#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lumora::json {

// Containers nested deeper than this fail the parse.
inline constexpr std::size_t kMaxParseDepth = 10000;

// Parses JSON that came from outside the program (service answers, parameter
// values). Invalid UTF-8 bytes and unpaired surrogate escapes inside strings
// read as U+FFFD. Fails for malformed JSON with the parser's message (without
// its "[json.exception...]" tag, invalid UTF-8 in it replaced), and for
// nesting deeper than kMaxParseDepth.
Result<nlohmann::json> ParseAnswer(std::string_view text);

// ParseAnswer for readers that visit members in the order of the text. On a
// failure, `error_offset` (when given) receives the offset in `text` of the
// byte where the text stopped being JSON (its end, for a text cut short).
Result<nlohmann::ordered_json> ParseOrderedAnswer(std::string_view text,
                                                  std::size_t* error_offset = nullptr);

// Decodes the text between the quotes of a JSON string literal in place, as
// ParseAnswer reads strings (unpaired surrogates and bytes that are not UTF-8
// as U+FFFD); the offset of the first malformed byte or escape, if any. For
// long texts read apart from the parser, which copies strings one character
// at a time.
std::optional<std::size_t> DecodeStringBody(std::string& text);

// A number from ParseAnswer as a double. The literal -0, which the parser
// keeps as a signed integer 0 (a plain 0 is unsigned), gives negative zero.
// Only for parsed values: a signed 0 built in code would also turn negative.
template <class Json>
double NumberAsDouble(const Json& number) {
  if (number.is_number_integer() && !number.is_number_unsigned() &&
      number.template get<std::int64_t>() == 0) {
    return -0.0;
  }
  return number.template get<double>();
}

// A parsed value with every number turned into a double (see NumberAsDouble),
// so that 10 and 10.0 are one value and -0 keeps its sign.
nlohmann::json NumbersAsDoubles(const nlohmann::json& value);

}  // namespace lumora::json

// The project's side of the differential check: reads the lines that
// reference.go reads and answers them with the program's own functions.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/json_any.hpp"
#include "platform/json_parse.hpp"
#include "platform/url.hpp"

namespace {

using namespace lumora;

// Every two hex digits become one byte, so "ff0a" gives the two bytes 0xff and 0x0a. Odd-length
// input gives nullopt, which main reports as a malformed line.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Lower-case digits, two per byte, high nibble first: byte 0xA5 gives "a5".
std::string toHex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::uint64_t bitsOf(std::string_view bytes) {
  std::uint64_t value = 0;
  // Big-endian: the first byte ends up most significant, so bytes 0x01 0x02 give 258. With more
  // than eight bytes, the first ones are shifted out.
  for (unsigned char c : bytes) value = value << 8 | c;
  return value;
}

double doubleOf(std::string_view bytes) {
  const std::uint64_t bits = bitsOf(bytes);
  double value;
  // Copies the 64 bits into the double unchanged, so the input names the exact IEEE value and not
  // a decimal text.
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Gives nullopt where the tested function reports failure, and main answers that as ERR. An
// unknown name ends the process with status 2.
std::optional<std::string> evaluate(std::string_view name, const std::string& input) {
  if (name == "json_double") {
    auto text = json::FormatDouble(doubleOf(input));
    if (!text) return std::nullopt;
    return *text;
  }
  if (name == "json_string") {
    std::string out;
    json::AppendQuoted(out, input);
    return out;
  }
  if (name == "json_decode") {
    auto parsed = json::ParseAnswer(input);
    if (!parsed) return std::nullopt;
    json::Writer writer(false);
    json::WriteAny(writer, json::NumbersAsDoubles(*parsed));
    auto text = std::move(writer).Finish();
    if (!text) return std::nullopt;
    return *text;
  }
  if (name == "quote") return format::Quote(input);
  if (name == "is_print") {
    // Only the low 32 bits are used, read as a signed code point.
    return format::IsPrint(static_cast<std::int32_t>(bitsOf(input))) ? "true" : "false";
  }
  if (name == "g") return format::G(doubleOf(input));
  if (name == "duration") {
    // The 64 bits are read as a signed count of nanoseconds.
    return format::Duration(std::chrono::nanoseconds(static_cast<std::int64_t>(bitsOf(input))));
  }
  if (name == "url_parse") {
    auto u = url::Parse(input);
    if (!u) return std::nullopt;
    return u->String();
  }
  if (name == "path_escape") return url::PathEscape(input);
  if (name == "query_escape") return url::QueryEscape(input);
  if (name == "query_unescape") return url::QueryUnescape(input);
  std::cerr << "driver: unknown function " << name << "\n";
  std::exit(2);
}

}  // namespace

// Each input line is a name, a tab and the hex-encoded input. Each answer is the same name, a tab,
// and the hex-encoded result or ERR.
int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto tab = line.find('\t');
    // A line with no tab, or whose input is not an even number of hex digits, stops the driver
    // with status 2.
    const auto input = tab == std::string::npos ? std::nullopt : fromHex(line.substr(tab + 1));
    if (!input) {
      std::cerr << "driver: malformed line\n";
      return 2;
    }
    const std::string_view name = std::string_view(line).substr(0, tab);
    const auto result = evaluate(name, *input);
    // Hex keeps results that contain tabs or newlines on a single answer line.
    std::cout << name << '\t' << (result ? toHex(*result) : "ERR") << '\n';
  }
  return 0;
}

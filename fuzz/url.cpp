// URL parsing and writing, query parsing and the escapes, with the properties
// the callers rely on checked on every input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.hpp"

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumora::url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = Parse(text)) {
    // What was parsed is written out as it stood.
    const std::string written = parsed->String();
    auto again = Parse(written);
    check(again.has_value());
    check(again->String() == written);
  }
  (void)Encode(ParseQuery(text));

  // Escaping then unescaping gives the text back; a path segment never
  // escapes its collection.
  check(QueryUnescape(QueryEscape(text)) == std::string(text));
  check(QueryUnescape(QueryComponentEscape(text)) == std::string(text));
  const std::string segment = PathSegment(text);
  check(segment != "." && segment != ".." && segment.find('/') == std::string::npos);
  (void)QueryUnescape(text);
  return 0;
}

#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace lumora::json {

// Values kept whole from outside JSON (examples, defaults, usage details, JSON
// given with --param) and trees of records are walked recursively, here and by
// the JSON library when it copies or converts them. Deeper ones are refused, so
// that the walks stay far within the stack, sanitizer builds included, and
// indented output of such a value stays small.
inline constexpr std::size_t kMaxKeptDepth = 1000;

// Whether no array or object in `value` lies more than `limit` containers deep
// (a scalar has depth 0, [] and [1] depth 1); checked without recursion.
template <class Json>
bool DepthAtMost(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return true;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return false;
    for (const auto& item : *container) {
      if (item.is_structured()) pending.emplace_back(&item, depth + 1);
    }
  }
  return true;
}

// The name of a value's JSON type as reader errors give it; `other` names the
// kinds a parsed document never holds (binary, discarded), which callers word differently.
template <class Json>
const char* KindName(const Json& value, const char* other) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return other;
  }
}

}  // namespace lumora::json

#pragma once

#include <nlohmann/json.hpp>

namespace lumora::json {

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

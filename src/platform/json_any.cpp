#include "platform/json_any.hpp"

#include <vector>

namespace lumora::json {

namespace {

using Json = nlohmann::json;

// Writes a scalar, or opens a container and returns true.
bool writeOrOpen(Writer& w, const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      w.Bool(v.get<bool>());
      return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      w.Double(v.get<double>());
      return false;
    case Json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      return false;
    case Json::value_t::array:
      w.BeginArray();
      return true;
    case Json::value_t::object:
      w.BeginObject();
      return true;
    default:  // null, and kinds a parsed document never holds
      w.Null();
      return false;
  }
}

}  // namespace

void WriteAny(Writer& w, const Json& value) {
  // Walked with an explicit stack: a value as deep as the parser allows must
  // not be able to exhaust the call stack.
  struct Open {
    const Json* container;
    Json::const_iterator next;
  };
  std::vector<Open> open;
  if (writeOrOpen(w, value)) open.push_back({&value, value.cbegin()});
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      if (top.container->is_array()) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      open.pop_back();
      continue;
    }
    // nlohmann's object type is an ordered std::map, so keys come sorted.
    if (top.container->is_object()) w.Key(top.next.key());
    const Json& item = *top.next;
    ++top.next;
    if (writeOrOpen(w, item)) open.push_back({&item, item.cbegin()});
  }
}

}  // namespace lumora::json

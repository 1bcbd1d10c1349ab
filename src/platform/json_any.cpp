#include "platform/json_any.hpp"

namespace lumora::json {

void WriteAny(Writer& w, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      w.Null();
      break;
    case nlohmann::json::value_t::boolean:
      w.Bool(v.get<bool>());
      break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      w.Double(v.get<double>());
      break;
    case nlohmann::json::value_t::string:
      w.String(v.get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::array:
      w.BeginArray();
      for (const auto& item : v) WriteAny(w, item);
      w.EndArray();
      break;
    case nlohmann::json::value_t::object:
      // nlohmann's object type is an ordered std::map, so keys come sorted.
      w.BeginObject();
      for (const auto& [key, item] : v.items()) {
        w.Key(key);
        WriteAny(w, item);
      }
      w.EndObject();
      break;
    case nlohmann::json::value_t::binary:
      w.Null();
      break;
  }
}

}  // namespace lumora::json

#pragma once

#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace lumora::json {

// Writes a free-form JSON value as read: object keys in sorted order and every
// number as a double (so 10.0 is written as 10).
void WriteAny(Writer& writer, const nlohmann::json& value);

}  // namespace lumora::json

#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "generation/params.hpp"
#include "models/records.hpp"
#include "platform/result.hpp"

// The tools the server offers, in the order it lists them, and the
// translations between their JSON and the generation layer's forms.
namespace lumora::mcp {

// Longest and default wait of one generate or wait_task call: under the
// minute after which agents commonly give up on a tool call.
inline constexpr int kDefaultWaitSeconds = 40;
inline constexpr int kMaxWaitSeconds = 50;

// Pictures up to this size are also sent inline.
inline constexpr std::size_t kMaxInlinePictureBytes = 256 * 1024;

// The `tools` array of tools/list.
nlohmann::json ToolList();

// Whether `name` is one of the tools.
bool IsTool(const std::string& name);

// A model's parameters as a JSON Schema of an object: types, enums, ranges,
// lengths, defaults, examples, descriptions and required members, nested
// objects with their own members.
nlohmann::json ParamsSchema(const std::vector<models::ModelParam>& params);

// The `params` object of a generate call in the form `run --param` takes:
// nested objects by dotted names, strings as they are, other values as JSON
// text. Fails on a value that is not an object.
Result<generation::FlatParams> FlattenParams(const nlohmann::json& params);

}  // namespace lumora::mcp

/*
 * Builds the JSON description of the server's seven tools once and answers lookups against it. It
 * also turns a model's parameter records into a JSON Schema object, and turns a generate call's
 * `params` into flat dotted names. The tool list is a function-local static built on first use, so
 * ToolList and IsTool read the same array. paramSchema and ParamsSchema call each other for nested
 * object parameters, and flatten recurses the same way through the call's JSON.
 */
#include "mcp/tools.hpp"

#include <algorithm>
#include <cmath>

namespace lumora::mcp {
namespace {

using nlohmann::json;

// Added to the descriptions of generate and generate_image, the two tools that start paid work. It
// begins with a space because it is joined straight onto the end of the description's last
// sentence.
constexpr const char* kPaidNote =
    " Each call costs money: it starts paid work on the service.";

json stringProp(const char* description) {
  return {{"type", "string"}, {"description", description}};
}

// "required" is left out when empty instead of being written as an empty array. For example,
// list_models' input, whose only member is the optional category, gets no required key.
json object(json properties, json required = json::array()) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// One output file of a task, and a task as the task tools return it.
json outputSchema() {
  return object({{"url", {{"type", "string"}}},
                 {"type", {{"type", "string"}}},
                 {"path", {{"type", "string"}}},
                 {"bytes", {{"type", "integer"}}},
                 {"sha256", {{"type", "string"}}}},
                {"url"});
}

json taskSchema() {
  return object(
      {{"task_id", {{"type", "string"}}},
       {"status", {{"type", "string"}, {"description", "pending, processing, running (still going when the wait ended), completed or failed"}}},
       {"model", {{"type", "string"}}},
       {"progress", {{"type", "number"}}},
       {"outputs", {{"type", "array"}, {"items", outputSchema()}}},
       {"error", {{"type", "string"}}},
       {"save_error", {{"type", "string"}}},
       {"request_id", {{"type", "string"}}},
       {"reused", {{"type", "boolean"}, {"description", "true when request_id named a task already created; nothing new was submitted"}}}},
      {"task_id", "status"});
}

// The schema's bounds and default come from the constants in tools.hpp (0 to 50, default 40). Any
// wait_seconds the agent sends is checked against this range.
json waitProp() {
  return {{"type", "integer"},
          {"minimum", 0},
          {"maximum", kMaxWaitSeconds},
          {"default", kDefaultWaitSeconds},
          {"description", "Seconds to wait for the task before returning it as running (at most 50)"}};
}

// openWorldHint is set on every tool. Only the tools that are not read-only get destructiveHint
// and idempotentHint, both false. wait_task is marked read-only, so it carries neither.
json tool(const char* name, const char* title, std::string description, json input, json output,
          bool read_only) {
  json annotations = {{"title", title}, {"readOnlyHint", read_only}, {"openWorldHint", true}};
  if (!read_only) {
    annotations["destructiveHint"] = false;
    annotations["idempotentHint"] = false;
  }
  return {{"name", name},
          {"title", title},
          {"description", std::move(description)},
          {"inputSchema", std::move(input)},
          {"outputSchema", std::move(output)},
          {"annotations", std::move(annotations)}};
}

// The list is built on the first call only; the language makes that first initialization
// thread-safe. Callers get a reference to the one static array.
const json& tools() {
  static const json list = [] {
    json all = json::array();
    all.push_back(tool(
        "list_models", "List models",
        "Lists the models of the generation service with their IDs, types and modalities.",
        object({{"category", stringProp("Only models of this type, such as video, image or audio")}}),
        object({{"models",
                 {{"type", "array"},
                  {"items", object({{"id", {{"type", "string"}}},
                                    {"name", {{"type", "string"}}},
                                    {"type", {{"type", "string"}}},
                                    {"description", {{"type", "string"}}},
                                    {"input_modalities", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                    {"output_modalities", {{"type", "array"}, {"items", {{"type", "string"}}}}}},
                                   {"id"})}}},
                {"total", {{"type", "integer"}}}},
               {"models"}),
        true));
    all.push_back(tool(
        "get_model", "Describe a model",
        "Describes one model: its parameters as a JSON Schema (types, allowed values, ranges, "
        "defaults, required ones) and its usage notes, so that a generate call can be formed "
        "right the first time. Aliases are accepted.",
        object({{"model_id", stringProp("Model ID or alias")}}, {"model_id"}),
        object({{"model_id", {{"type", "string"}}},
                {"name", {{"type", "string"}}},
                {"vendor", {{"type", "string"}}},
                {"type", {{"type", "string"}}},
                {"params_schema", {{"type", "object"}}},
                {"usage_notes", {{"type", "string"}}}},
               {"model_id", "params_schema"}),
        true));
    // The std::string wrapper is needed because the description and kPaidNote are both plain char
    // pointers, which cannot be joined with + on their own.
    all.push_back(tool(
        "generate", "Generate",
        std::string("Submits one generation task with the model's parameters, records it in the "
                    "task journal and waits up to wait_seconds for it. A task still running is "
                    "returned with status \"running\": call wait_task with its task_id, never "
                    "generate again. Give request_id to make the call safe to repeat: a "
                    "request_id already used returns its task and submits nothing. A text "
                    "parameter \"@path\" uploads that local file.") +
            kPaidNote,
        object({{"model_id", stringProp("Model ID or alias")},
                {"params", {{"type", "object"}, {"description", "The model's parameters (see get_model)"}}},
                {"request_id", stringProp("A key of the caller's choosing that makes this call happen at most once")},
                {"wait_seconds", waitProp()},
                {"save_dir", stringProp("Download the outputs into this directory")}},
               {"model_id", "params"}),
        taskSchema(), false));
    all.push_back(tool(
        "wait_task", "Wait for a task",
        "Waits up to wait_seconds for a task and returns it; a task still running comes back "
        "with status \"running\" and can be waited for again. Costs nothing.",
        object({{"task_id", stringProp("The task's ID")},
                {"wait_seconds", waitProp()},
                {"save_dir", stringProp("Download the outputs into this directory")}},
               {"task_id"}),
        taskSchema(), true));
    all.push_back(tool("get_task", "Look up a task",
                       "Returns the task's current status and outputs without waiting.",
                       object({{"task_id", stringProp("The task's ID")}}, {"task_id"}),
                       taskSchema(), true));
    all.push_back(tool(
        "list_tasks", "List recorded tasks",
        "Lists the tasks recorded in the local task journal, newest first.",
        object({{"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 1000}, {"default", 20}}},
                {"status", stringProp("Only tasks with this status")}}),
        object({{"tasks",
                 {{"type", "array"},
                  {"items", object({{"task_id", {{"type", "string"}}},
                                    {"model", {{"type", "string"}}},
                                    {"status", {{"type", "string"}}},
                                    {"submitted_at", {{"type", "integer"}}},
                                    {"updated_at", {{"type", "integer"}}},
                                    {"urls", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                                    {"request_id", {{"type", "string"}}}},
                                   {"task_id"})}}}},
               {"tasks"}),
        true));
    all.push_back(tool(
        "generate_image", "Generate a picture",
        std::string("Generates pictures from a prompt at once (no task), saves them as files "
                    "(into save_dir, else the state folder's outputs) and returns them as "
                    "resource links; small pictures are also inlined.") +
            kPaidNote,
        object({{"prompt", stringProp("What to draw")},
                {"model", {{"type", "string"}, {"default", "gpt-image-2"}, {"description", "Image model ID"}}},
                {"size", {{"type", "string"}, {"default", "1024x1024"}, {"description", "Image size"}}},
                {"save_dir", stringProp("Save the pictures into this directory")}},
               {"prompt"}),
        object({{"images",
                 {{"type", "array"},
                  {"items", object({{"path", {{"type", "string"}}},
                                    {"uri", {{"type", "string"}}},
                                    {"mime_type", {{"type", "string"}}},
                                    {"bytes", {{"type", "integer"}}},
                                    {"sha256", {{"type", "string"}}}},
                                   {"path", "uri"})}}}},
               {"images"}),
        false));
    return all;
  }();
  return list;
}

// Maps the type words of the model records to JSON Schema types. Anything not recognised falls
// back to "string", including an empty word. Examples: "int" gives integer, "float" gives number,
// "array<string>" gives array (prefix match), and "date" gives string.
std::string schemaType(const std::string& type) {
  if (type == "int" || type == "integer") return "integer";
  if (type == "float" || type == "number") return "number";
  if (type == "bool" || type == "boolean") return "boolean";
  if (type == "object") return "object";
  if (type == "array" || type.starts_with("array")) return "array";
  return "string";
}

// An enum value of a numeric parameter as the number it stands for.
json enumValue(const std::string& schema_type, const std::string& value) {
  // strtod must consume the whole text and give a finite number; otherwise the value stays a
  // string. With "integer", "10" becomes 10 as an int64. "2.5" stays the double 2.5 because it is
  // not whole. "auto" stays "auto".
  if (schema_type == "integer" || schema_type == "number") {
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (!value.empty() && end == value.c_str() + value.size() && std::isfinite(number)) {
      // 9e15 lies below 2^53 (about 9.007e15), where every whole double is exact, so the
      // conversion to int64 loses nothing.
      if (schema_type == "integer" && number == std::trunc(number) && std::fabs(number) < 9e15) {
        return static_cast<std::int64_t>(number);
      }
      return number;
    }
  }
  return value;
}

// A whole number held as a double, as an integer.
json asInteger(json value) {
  // Only floating-point JSON numbers change: 3.0 becomes 3, while 3.5, integers and non-numbers
  // are returned as given.
  if (value.is_number_float() && value.get<double>() == std::trunc(value.get<double>()) &&
      std::fabs(value.get<double>()) < 9e15) {
    return static_cast<std::int64_t>(value.get<double>());
  }
  return value;
}

// One parameter's schema. The type may name several alternatives separated by "|". For example,
// "string|array" becomes ["string","array"], while "int|integer" collapses to the single
// "integer". The first alternative decides how enums, defaults, ranges and lengths are written.
json paramSchema(const models::ModelParam& param) {
  // "string|array": either form.
  json types = json::array();
  // `start <= size` makes the loop run at least once, so an empty type still yields "string".
  // After the last piece, bar equals size and start becomes size+1, which ends the loop. A
  // trailing "|" adds an empty piece, which maps to "string" and is dropped if it repeats.
  for (std::size_t start = 0; start <= param.type.size();) {
    // find returns npos when no bar is left; min clamps it to the end of the text.
    const std::size_t bar = std::min(param.type.find('|', start), param.type.size());
    const std::string one = schemaType(param.type.substr(start, bar - start));
    if (std::find(types.begin(), types.end(), one) == types.end()) types.push_back(one);
    start = bar + 1;
  }
  // types is never empty here, because the loop above always runs at least once.
  const std::string type = types.front().get<std::string>();
  json schema = {{"type", types.size() == 1 ? json(type) : types}};
  if (!param.description.empty()) schema["description"] = param.description;
  // Child parameters reuse ParamsSchema. Only its properties and required members are copied in,
  // so the outer type and description set above stay.
  if (type == "object" && !param.children.empty()) {
    json nested = ParamsSchema(param.children);
    schema["properties"] = std::move(nested["properties"]);
    if (nested.contains("required")) schema["required"] = std::move(nested["required"]);
  }
  if (param.constraints) {
    const auto& c = *param.constraints;
    if (c.enum_values && !c.enum_values->empty()) {
      json values = json::array();
      for (const auto& value : *c.enum_values) values.push_back(enumValue(type, value));
      schema["enum"] = std::move(values);
    }
    if (c.default_value) {
      schema["default"] = type == "integer" ? asInteger(*c.default_value) : *c.default_value;
    }
    // Minimum and maximum are written only when the first type is numeric. A range given for a
    // string parameter is dropped.
    if (type == "integer" || type == "number") {
      if (c.min) schema["minimum"] = *c.min;
      if (c.max) schema["maximum"] = *c.max;
    }
    // The same length bounds mean item counts for arrays and character counts otherwise. max_items
    // is written after max_length, so it wins for "maxItems" when both are set.
    if (c.min_length) schema[type == "array" ? "minItems" : "minLength"] = *c.min_length;
    if (c.max_length) schema[type == "array" ? "maxItems" : "maxLength"] = *c.max_length;
    if (c.max_items) schema["maxItems"] = *c.max_items;
  }
  if (param.example) {
    // JSON Schema's "examples" is an array, so the single example is wrapped in one.
    schema["examples"] = json::array({type == "integer" ? asInteger(*param.example) : *param.example});
  }
  return schema;
}

// Object members recurse under "prefix.key". Strings are kept as raw text. Everything else,
// including an empty object, null, numbers and arrays, becomes compact JSON text. For example,
// {"a":{"b":1},"c":"x","d":[1,2]} gives a.b="1", c="x" and d="[1,2]". The replace handler puts in
// a replacement character for invalid UTF-8 instead of throwing.
void flatten(const std::string& prefix, const json& value, generation::FlatParams& flat) {
  for (const auto& [key, member] : value.items()) {
    const std::string name = prefix.empty() ? key : prefix + "." + key;
    if (member.is_object() && !member.empty()) {
      flatten(name, member, flat);
    } else if (member.is_string()) {
      // insert_or_assign means that when a literal dotted key and a nested path produce the same
      // name, the member visited later wins.
      flat.insert_or_assign(name, member.get<std::string>());
    } else {
      flat.insert_or_assign(name, member.dump(-1, ' ', false, json::error_handler_t::replace));
    }
  }
}

}  // namespace

json ToolList() { return tools(); }

// A linear scan over the seven entries; each entry's "name" is a JSON string compared with `name`.
bool IsTool(const std::string& name) {
  const json& all = tools();
  return std::any_of(all.begin(), all.end(), [&](const json& t) { return t["name"] == name; });
}

// Each parameter becomes a property keyed by its name, and required ones are collected in record
// order. This is also the entry point paramSchema calls for nested children.
json ParamsSchema(const std::vector<models::ModelParam>& params) {
  json properties = json::object();
  json required = json::array();
  for (const auto& param : params) {
    properties[param.name] = paramSchema(param);
    if (param.required) required.push_back(param.name);
  }
  json schema = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// An array, null or scalar is refused. An empty object succeeds with empty FlatParams.
Result<generation::FlatParams> FlattenParams(const json& params) {
  if (!params.is_object()) return Fail("params must be an object of the model's parameters");
  generation::FlatParams flat;
  flatten("", params, flat);
  return flat;
}

}  // namespace lumora::mcp

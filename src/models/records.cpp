/*
 * Converts between the JSON answers of the model-spec service and the record structs, in both
 * directions. Each reader wraps one JSON object in an objectReader labelled with the record's
 * name, checks that it is an object, and then reads members one at a time, returning the first
 * failure through LUMORA_TRY. Parameters nest: readParam recurses into constraints and children,
 * and ReadModelSpec bounds the depth of the whole parameter tree before any of that recursion
 * starts. The writers emit members in a fixed order, and indented runs one of them into a
 * json::Writer and returns the finished text.
 */
#include "models/records.hpp"

#include "platform/json_any.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"

namespace lumora::models {
namespace {

using Json = nlohmann::json;

// Reads the members of one JSON object into a record; the record's name in
// error texts tells where in the answer a failing member is.
class objectReader {
 public:
  objectReader(const Json& object, const char* record)
      : object_(object), reader_({record, json::Wording::kIntoRecord, "64-bit integer"}) {}

  // The member, or nullptr when it is missing or null.
  const Json* find(const char* key) const { return json::Reader::Find(object_, key); }

  // Only builds the error and does not fail anything itself; callers wrap it in Fail, so the
  // reader keeps no failure state between members.
  Error wrongType(const char* key, const Json& value, const char* want) const {
    return reader_.TypeError(key, value, want);
  }

  template <class T>
  Status read(const char* key, T& out) {
    // Reading the member, including its type check and its error text, is left entirely to
    // json::Reader::Member for whatever T the record field has.
    return reader_.Member(object_, key, out);
  }

  // An absent or null member leaves `out` untouched, so it stays nullopt, while [] gives an empty
  // vector; this is how absent and empty stay apart. A null item becomes an empty string, so ["a",
  // null] reads as {"a", ""}.
  Status texts(const char* key, std::optional<std::vector<std::string>>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return Fail(wrongType(key, *v, "array of strings"));
    std::vector<std::string> items;
    items.reserve(v->size());
    for (const auto& item : *v) {
      if (item.is_null()) {
        items.emplace_back();
      } else if (item.is_string()) {
        items.push_back(item.get<std::string>());
      } else {
        // One item of another type fails the whole member.
        return Fail(wrongType(key, item, "string items"));
      }
    }
    // `out` is assigned only after every item passed, so a failure part way through leaves it as
    // it was.
    out = std::move(items);
    return {};
  }

  // Follows the same rules as texts, for objects: a null value reads as an empty string, and
  // std::map orders the names, so {"b":"1","a":null} becomes a="" then b="1".
  Status textMap(const char* key, std::optional<std::map<std::string, std::string>>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_object()) return Fail(wrongType(key, *v, "object of strings"));
    std::map<std::string, std::string> items;
    for (const auto& [name, value] : v->items()) {
      if (value.is_null()) {
        items[name];
      } else if (value.is_string()) {
        items[name] = value.get<std::string>();
      } else {
        return Fail(wrongType(key, value, "string values"));
      }
    }
    out = std::move(items);
    return {};
  }

  // Any JSON value, numbers turned into doubles so that 10 and 10.0 are one value.
  void any(const char* key, std::optional<Json>& out) const {
    // Because find skips null, a null member leaves `out` empty; this is what lets the records
    // promise that example and default are never null.
    if (const Json* v = find(key)) out = json::NumbersAsDoubles(*v);
  }

  // A record is read from an object; null reads as the empty record.
  Status object() { return reader_.Object(object_); }

  const json::Record& record() const { return reader_.record(); }

 private:
  // Held by reference, so the JSON must outlive the reader.
  const Json& object_;
  json::Reader reader_;
};

// The members are read in order and the first wrong type ends the read; "default" is the only
// member that cannot fail.
Result<ParamConstraints> readConstraints(const Json& value) {
  objectReader r(value, "ParamConstraints");
  LUMORA_TRY(r.object());
  ParamConstraints c;
  LUMORA_TRY(r.texts("enum", c.enum_values));
  r.any("default", c.default_value);
  LUMORA_TRY(r.read("min", c.min));
  LUMORA_TRY(r.read("max", c.max));
  LUMORA_TRY(r.read("min_length", c.min_length));
  LUMORA_TRY(r.read("max_length", c.max_length));
  LUMORA_TRY(r.read("max_items", c.max_items));
  return c;
}

// Recursive: each child is read by readParam itself, and the first failing child fails the whole
// parameter with the child's own error. This function does not bound the depth; ReadModelSpec
// checks the depth before it calls it.
Result<ModelParam> readParam(const Json& value) {
  objectReader r(value, "ModelParam");
  LUMORA_TRY(r.object());
  ModelParam p;
  LUMORA_TRY(r.read("name", p.name));
  LUMORA_TRY(r.read("path", p.path));
  LUMORA_TRY(r.read("type", p.type));
  LUMORA_TRY(r.read("required", p.required));
  LUMORA_TRY(r.read("description", p.description));
  // A null "constraints" is skipped by find, leaving the constraints nullopt rather than an empty
  // set of bounds.
  if (const Json* c = r.find("constraints")) {
    auto constraints = readConstraints(*c);
    if (!constraints) return Fail(constraints.error());
    p.constraints = std::move(*constraints);
  }
  r.any("example", p.example);
  // Absent, null and [] children all end as an empty vector, so the writer leaves out every one of
  // them alike.
  if (const Json* children = r.find("children")) {
    if (!children->is_array()) return Fail(r.wrongType("children", *children, "array"));
    for (const auto& child : *children) {
      auto param = readParam(child);
      if (!param) return Fail(param.error());
      p.children.push_back(std::move(*param));
    }
  }
  return p;
}

Result<Model> readModel(const Json& value) {
  objectReader r(value, "Model");
  LUMORA_TRY(r.object());
  Model m;
  LUMORA_TRY(r.read("id", m.id));
  LUMORA_TRY(r.read("name", m.name));
  LUMORA_TRY(r.read("type", m.type));
  LUMORA_TRY(r.read("description", m.description));
  LUMORA_TRY(r.texts("input_modalities", m.input_modalities));
  LUMORA_TRY(r.texts("output_modalities", m.output_modalities));
  return m;
}

// nullopt is written as null and an empty vector as [], so the distinction made by texts survives
// a round trip.
void writeTexts(json::Writer& w, const std::optional<std::vector<std::string>>& items) {
  if (!items) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *items) w.String(item);
  w.EndArray();
}

void writeParam(json::Writer& w, const ModelParam& p) {
  w.BeginObject();
  w.Key("name");
  w.String(p.name);
  w.Key("path");
  w.String(p.path);
  w.Key("type");
  w.String(p.type);
  w.Key("required");
  w.Bool(p.required);
  w.Key("description");
  w.String(p.description);
  if (p.constraints) {
    const ParamConstraints& c = *p.constraints;
    w.Key("constraints");
    w.BeginObject();
    if (c.enum_values) {
      w.Key("enum");
      writeTexts(w, c.enum_values);
    }
    // Checked again on writing because a record built in code, not read, could still hold a JSON
    // null.
    if (c.default_value && !c.default_value->is_null()) {
      w.Key("default");
      json::WriteAny(w, *c.default_value);
    }
    if (c.min) {
      w.Key("min");
      w.Double(*c.min);
    }
    if (c.max) {
      w.Key("max");
      w.Double(*c.max);
    }
    if (c.min_length) {
      w.Key("min_length");
      w.Int(*c.min_length);
    }
    if (c.max_length) {
      w.Key("max_length");
      w.Int(*c.max_length);
    }
    if (c.max_items) {
      w.Key("max_items");
      w.Int(*c.max_items);
    }
    w.EndObject();
  }
  if (p.example && !p.example->is_null()) {
    w.Key("example");
    json::WriteAny(w, *p.example);
  }
  if (!p.children.empty()) {
    w.Key("children");
    w.BeginArray();
    for (const auto& child : p.children) writeParam(w, child);
    w.EndArray();
  }
  w.EndObject();
}

// Uses a json::Writer(true) for the indented text. Finish consumes the writer, and its failure is
// passed on unchanged; the newline is appended only to a successful text.
template <class Record, class WriteFn>
Result<std::string> indented(const Record& record, WriteFn write) {
  json::Writer w(true);
  write(w, record);
  auto text = std::move(w).Finish();
  if (!text) return Fail(text.error());
  *text += '\n';
  return text;
}

}  // namespace

// Models absent or null leave `models` nullopt, which is written back as null; [] gives an empty
// vector. The first model that fails to read fails the whole list.
Result<ModelsListResponse> ReadModelsListResponse(const Json& data) {
  objectReader r(data, "ModelsListResponse");
  LUMORA_TRY(r.object());
  ModelsListResponse list;
  if (const Json* models = r.find("models")) {
    if (!models->is_array()) return Fail(r.wrongType("models", *models, "array"));
    // Emplaced before the loop so that an empty array still yields a present, empty list.
    list.models.emplace();
    list.models->reserve(models->size());
    for (const auto& item : *models) {
      auto model = readModel(item);
      if (!model) return Fail(model.error());
      list.models->push_back(std::move(*model));
    }
  }
  LUMORA_TRY(r.read("total", list.total));
  LUMORA_TRY(r.read("page", list.page));
  LUMORA_TRY(r.read("page_size", list.page_size));
  LUMORA_TRY(r.read("total_pages", list.total_pages));
  return list;
}

Result<ModelSpec> ReadModelSpec(const Json& data) {
  objectReader r(data, "ModelSpec");
  LUMORA_TRY(r.object());
  ModelSpec spec;
  LUMORA_TRY(r.read("model_id", spec.model_id));
  LUMORA_TRY(r.read("name", spec.name));
  LUMORA_TRY(r.read("vendor", spec.vendor));
  LUMORA_TRY(r.read("type", spec.type));
  if (const Json* api = r.find("api")) {
    // A second reader labelled ModelSpecAPI, so failures inside "api" name that record; an absent
    // api leaves endpoint and method empty and headers nullopt.
    objectReader a(*api, "ModelSpecAPI");
    LUMORA_TRY(a.object());
    LUMORA_TRY(a.read("endpoint", spec.api.endpoint));
    LUMORA_TRY(a.read("method", spec.api.method));
    LUMORA_TRY(a.textMap("headers", spec.api.headers));
  }
  if (const Json* params = r.find("parameters")) {
    if (!params->is_array()) return Fail(r.wrongType("parameters", *params, "array"));
    // The parameter tree, and the examples and defaults in it, are read recursively.
    if (!json::DepthAtMost(*params, json::kMaxKeptDepth)) {
      return Fail(json::TooDeep(r.record(), "parameters"));
    }
    spec.parameters.emplace();
    spec.parameters->reserve(params->size());
    for (const auto& item : *params) {
      auto param = readParam(item);
      if (!param) return Fail(param.error());
      spec.parameters->push_back(std::move(*param));
    }
  }
  LUMORA_TRY(r.read("agent_prompt", spec.agent_prompt));
  return spec;
}

// Writes every member; the counts are always present and only the model list can be null.
void WriteModelsListResponse(json::Writer& w, const ModelsListResponse& list) {
  w.BeginObject();
  w.Key("models");
  if (list.models) {
    w.BeginArray();
    for (const auto& m : *list.models) {
      w.BeginObject();
      w.Key("id");
      w.String(m.id);
      w.Key("name");
      w.String(m.name);
      w.Key("type");
      w.String(m.type);
      w.Key("description");
      w.String(m.description);
      w.Key("input_modalities");
      writeTexts(w, m.input_modalities);
      w.Key("output_modalities");
      writeTexts(w, m.output_modalities);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("total");
  w.Int(list.total);
  w.Key("page");
  w.Int(list.page);
  w.Key("page_size");
  w.Int(list.page_size);
  w.Key("total_pages");
  w.Int(list.total_pages);
  w.EndObject();
}

// "api" is always written as an object, even when the answer had none. Headers come out in
// std::map order, that is sorted by name.
void WriteModelSpec(json::Writer& w, const ModelSpec& spec) {
  w.BeginObject();
  w.Key("model_id");
  w.String(spec.model_id);
  w.Key("name");
  w.String(spec.name);
  w.Key("vendor");
  w.String(spec.vendor);
  w.Key("type");
  w.String(spec.type);
  w.Key("api");
  w.BeginObject();
  w.Key("endpoint");
  w.String(spec.api.endpoint);
  w.Key("method");
  w.String(spec.api.method);
  w.Key("headers");
  if (spec.api.headers) {
    w.BeginObject();
    for (const auto& [name, value] : *spec.api.headers) {
      w.Key(name);
      w.String(value);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  w.Key("parameters");
  if (spec.parameters) {
    w.BeginArray();
    for (const auto& p : *spec.parameters) writeParam(w, p);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("agent_prompt");
  w.String(spec.agent_prompt);
  w.EndObject();
}

Result<std::string> ModelsListResponseJSON(const ModelsListResponse& list) {
  return indented(list, WriteModelsListResponse);
}

// Follows the same path as ModelsListResponseJSON, with the spec writer.
Result<std::string> ModelSpecJSON(const ModelSpec& spec) { return indented(spec, WriteModelSpec); }

}  // namespace lumora::models

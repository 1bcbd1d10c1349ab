#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "platform/result.hpp"

// The records of the model-spec service. Arrays and objects that are written
// as null when the service did not send them are optional here, so that
// "absent" and "empty" stay apart.
namespace lumora::models {

struct Model {
  std::string id;  // display form once it leaves the models library
  std::string name;
  std::string type;
  std::string description;
  std::optional<std::vector<std::string>> input_modalities;
  std::optional<std::vector<std::string>> output_modalities;
};

struct ModelsListResponse {
  std::optional<std::vector<Model>> models;
  std::int64_t total = 0;
  std::int64_t page = 0;
  std::int64_t page_size = 0;
  std::int64_t total_pages = 0;
};

// Every member is optional; JSON null counts as absent, and a present zero is
// a real bound.
struct ParamConstraints {
  std::optional<std::vector<std::string>> enum_values;  // "enum"
  std::optional<nlohmann::json> default_value;          // "default", never null
  std::optional<double> min;
  std::optional<double> max;
  std::optional<std::int64_t> min_length;
  std::optional<std::int64_t> max_length;
  std::optional<std::int64_t> max_items;
};

struct ModelParam {
  std::string name;
  std::string path;
  std::string type;
  bool required = false;
  std::string description;
  std::optional<ParamConstraints> constraints;
  std::optional<nlohmann::json> example;  // never null
  std::vector<ModelParam> children;
};

struct ModelSpecAPI {
  std::string endpoint;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;  // sorted keys
};

struct ModelSpec {
  std::string model_id;
  std::string name;
  std::string vendor;
  std::string type;
  ModelSpecAPI api;
  std::optional<std::vector<ModelParam>> parameters;
  std::string agent_prompt;
};

// Reads the `data` of a list answer: unknown members are ignored, missing or
// null ones stay empty, and a member of the wrong JSON type fails the read.
Result<ModelsListResponse> ReadModelsListResponse(const nlohmann::json& data);

// Reads the `data` of a spec answer by the same rules; numbers in example and
// default are held as doubles.
Result<ModelSpec> ReadModelSpec(const nlohmann::json& data);

// Writes the record in declared member order, absent lists as null.
void WriteModelsListResponse(json::Writer& writer, const ModelsListResponse& list);

// Writes the record in declared member order, leaving out absent optional
// members and sorting header names.
void WriteModelSpec(json::Writer& writer, const ModelSpec& spec);

// The record as indented JSON with a trailing newline; fails only for numbers
// JSON cannot hold (NaN, infinities).
Result<std::string> ModelsListResponseJSON(const ModelsListResponse& list);

// The record as indented JSON with a trailing newline; fails as above.
Result<std::string> ModelSpecJSON(const ModelSpec& spec);

}  // namespace lumora::models

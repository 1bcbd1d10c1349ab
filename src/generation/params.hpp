#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/records.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

// Turns `--param key=value` texts into the typed, nested parameters of a task,
// driven by the model's parameter tree.
namespace lumora::generation {

// The raw parameters as typed: key to value, the last occurrence of a key winning.
using FlatParams = std::map<std::string, std::string>;

struct ParamValue;

// Coerced parameters by name; std::map keeps them in the byte order they are sent in.
using Params = std::map<std::string, ParamValue>;

// One coerced value: text, integer, double, boolean, a JSON array (or null)
// as the user wrote it, or the members of an object parameter.
struct ParamValue {
  std::variant<std::string, std::int64_t, double, bool, nlohmann::json, Params> value;
};

// A refused value of parameter `param` of `model_id`: kind kInvalidValue, the
// facts for the command to word it and point at the model's spec.
Error InvalidParam(const std::string& model_id, const std::string& param,
                   const std::string& reason);
// A required parameter without a value: kind kMissingValue.
Error MissingParam(const std::string& model_id, const std::string& param);

// Splits each text at its first "="; fails with a plain error on a text without one.
Result<FlatParams> ParseParams(const std::vector<std::string>& texts);

// Picks, converts and checks the declared parameters in declared order; the
// first problem is returned as InvalidParam or MissingParam.
Result<Params> ValidateAndCoerce(const std::string& model_id, const FlatParams& flat,
                                 const std::vector<models::ModelParam>& params);

// Converts one raw value to its declared type and enforces its constraints, or
// returns InvalidParam.
Result<ParamValue> CoerceValue(const std::string& model_id, const std::string& raw,
                               const models::ModelParam& param);

// The lower-cased alternatives of a declared type, split at "/" and "|".
std::vector<std::string> ParamTypeOptions(const std::string& type);

// True when one alternative of the declared type is an array.
bool ParamTypeAllowsArray(const std::string& type);

// True when the declared type is an array and nothing else.
bool ParamTypeIsArrayOnly(const std::string& type);

// Writes the parameters as a JSON object; NaN and infinities fail the writer's document.
void WriteParams(json::Writer& writer, const Params& params);

}  // namespace lumora::generation

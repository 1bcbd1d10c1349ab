#include "work/param_check.hpp"

#include <limits>
#include <string_view>

#include "cli/command.hpp"
#include "platform/format.hpp"

namespace lumora::work {
namespace {

// The closest declared name: edit distance at most 2 (ignoring case) or a
// name the typed one begins, the smallest distance winning.
std::string closestName(std::string_view typed, const std::vector<models::ModelParam>& params) {
  std::string best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& param : params) {
    const std::size_t distance = cli::EditDistance(typed, param.name, /*ignore_case=*/true);
    const bool prefix =
        !typed.empty() && format::Lower(param.name).starts_with(format::Lower(typed));
    if ((distance <= 2 || prefix) && distance < best_distance) {
      best = param.name;
      best_distance = distance;
    }
  }
  return best;
}

const models::ModelParam* findParam(std::string_view name,
                                    const std::vector<models::ModelParam>& params) {
  for (const auto& param : params) {
    if (param.name == name) return &param;
  }
  return nullptr;
}

}  // namespace

std::vector<UnknownParam> FindUnknownParams(const generation::FlatParams& flat,
                                            const std::vector<models::ModelParam>& params) {
  std::vector<UnknownParam> unknown;
  for (const auto& [key, value] : flat) {
    const std::vector<models::ModelParam>* level = &params;
    std::string_view rest = key;
    std::string parent;  // the declared path so far, with a trailing dot
    while (true) {
      const auto dot = rest.find('.');
      const std::string_view part = rest.substr(0, dot);
      const models::ModelParam* found = findParam(part, *level);
      if (found == nullptr) {
        const std::string close = closestName(part, *level);
        unknown.push_back({key, close.empty() ? "" : parent + close});
        break;
      }
      // A dotted key below a parameter without declared fields is left to the service.
      if (dot == std::string_view::npos || found->children.empty()) break;
      level = &found->children;
      parent += found->name + ".";
      rest = rest.substr(dot + 1);
    }
  }
  return unknown;
}

std::string UnknownParamText(const UnknownParam& unknown, const std::string& model_id,
                             bool refused) {
  std::string text =
      "parameter " + format::Quote(unknown.name) + " is not in the spec of " + model_id;
  if (!refused) text += " and is not sent";
  if (!unknown.suggestion.empty()) {
    text += " (did you mean " + format::Quote(unknown.suggestion) + "?)";
  }
  return text;
}

}  // namespace lumora::work

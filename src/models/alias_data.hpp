#pragma once

#include <span>
#include <string_view>

// The built-in alias table as compiled data. The build generates its
// definition from src/models/aliases.yaml (see tools/aliasgen), checking the
// document then, so a broken table fails the build rather than a run.
namespace lumora::models {

// One entry: an exact ID pair, or a prefix rule with both prefixes trimmed.
struct AliasPair {
  std::string_view display;
  std::string_view backend;
};

struct BuiltinAliases {
  std::span<const AliasPair> exact;     // display -> backend, sorted by display
  std::span<const AliasPair> reverse;   // the exact entries inverted, sorted by backend
  std::span<const AliasPair> prefixes;  // in document order; the first match wins
};

// The table generated from the alias document.
const BuiltinAliases& BuiltinAliasTable();

}  // namespace lumora::models

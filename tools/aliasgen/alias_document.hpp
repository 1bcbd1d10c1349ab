#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// The alias document (src/models/aliases.yaml) as the build reads it, and the
// C++ source it is compiled into.
namespace lumora::models {

// One prefix rule: IDs beginning with display_prefix map to backend_prefix.
struct aliasPrefixRule {
  std::string display_prefix;
  std::string backend_prefix;
};

// An alias document after loading: prefixes trimmed, reverse map built.
struct AliasTable {
  std::map<std::string, std::string> exact;    // display -> backend
  std::map<std::string, std::string> reverse;  // backend -> display
  std::vector<aliasPrefixRule> prefixes;       // first match wins
};

// Reads an alias document; fails with "load model alias config: <reason>".
Result<AliasTable> ParseAliasConfig(std::string_view yaml);

// The C++ source that defines BuiltinAliasTable() (models/alias_data.hpp) for `table`.
std::string AliasDataSource(const AliasTable& table);

}  // namespace lumora::models

#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// Mapping between the model IDs users see (display form) and the IDs the
// services use (backend form), from the built-in alias table.
namespace lumora::models {

// The backend form of a model ID in any form (trimmed; empty stays empty).
std::string ResolveModelID(const std::string& id);

// The display form of a model ID in any form (trimmed; empty stays empty).
std::string DisplayModelID(const std::string& id);

// The ID to show for a model the user asked for as `requested` and the
// service returned as `returned`.
std::string PreferredModelID(const std::string& requested, const std::string& returned);

// `text` with every occurrence of `old_id` replaced by `new_id`.
std::string RewriteModelIDText(const std::string& text, const std::string& old_id,
                               const std::string& new_id);

// Reads and checks the built-in alias table; on failure prints the reason on
// standard error and ends the process with a non-zero status.
void mustLoadAliasConfig();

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

// Reads an alias document; fails with the text start-up stops with.
Result<AliasTable> parseAliasConfig(std::string_view yaml);

}  // namespace lumora::models

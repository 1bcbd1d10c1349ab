#pragma once

#include <string>

#include "cmd/context.hpp"
#include "cmd/jq_output.hpp"
#include "platform/result.hpp"
#include "ventaro/client.hpp"

namespace lumora::cmd {

// The catalogue client: LUMORA_VENTARO_URL when set, else the settings
// file's address, else the built-in one.
ventaro::Client CatalogueClient(Context& context);

// Searches the catalogue and prints one page, as text or in the filter's
// JSON form: what `skills find` and `skills list` share. Fails when the
// search fails.
Status SearchSkills(Context& context, const std::string& query, const std::string& category,
                    const std::string& cursor, const JsonFilter& filter);

// The output form a skills listing was given: none or json.
Status CheckListingOutput(const std::string& output);

// What --output json on a skills listing documents, for its help.
extern const char* const kSearchFields;

// `skills add`: installs the skill, asking before it replaces an installed
// copy unless `yes`. Also what the picker of `skills find -i` runs on Enter.
Status AddSkill(Context& context, const std::string& slug, const std::string& version, bool yes);

}  // namespace lumora::cmd

#pragma once

#include <initializer_list>
#include <string>

#include "cli/flags.hpp"
#include "cmd/context.hpp"
#include "models/records.hpp"
#include "ventaro/client.hpp"

// Values that shell completion offers: fixed words, and the model IDs and
// skill slugs of the completion cache.
namespace lumora::cmd {

// The fixed words of a flag such as --output.
cli::ValueCompleter Words(std::initializer_list<const char*> words);

// The cache lives below the XDG_CACHE_HOME or HOME of `context.env`; the
// completers keep `context`, which outlives the command tree.

// Model IDs from the cache, refreshed from the catalogue when a day old.
cli::ValueCompleter ModelIDCompleter(Context& context);

// Skill slugs from the cache, refreshed from the skill catalogue when a day old.
cli::ValueCompleter SkillSlugCompleter(Context& context);

// The slugs of the installed skills (the global repository), with their versions.
cli::ValueCompleter InstalledSkillCompleter(Context& context);

// For --param of a model (the first positional argument): its parameter
// names as "name=", or after "name=" the parameter's allowed values, from
// the cached spec, fetched when missing or a day old.
cli::ValueCompleter ParamCompleter(Context& context);

// Adds the IDs of a listed page to the cache; a failure only loses the cache.
void RememberModelIDs(Context& context, const models::ModelsListResponse& list);

// Adds the slugs of a search page to the cache; a failure only loses the cache.
void RememberSkillSlugs(Context& context, const ventaro::SearchResult& page);

// Keeps the parameters of a fetched spec for completing --param of the model
// as typed; a failure only loses the cache.
void RememberModelParams(Context& context, const std::string& model_id,
                         const models::ModelSpec& spec);

}  // namespace lumora::cmd

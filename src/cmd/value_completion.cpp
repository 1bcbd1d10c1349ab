/*
 * Builds value completers for command-line words, backed by an on-disk cache under XDG_CACHE_HOME
 * or the home directory. The completers for model IDs, skill slugs and model parameters hand
 * completion::Offer a refresh callback, which fetches from the service and replaces the cached
 * lists. The Remember functions let ordinary commands feed the same cache with lists they already
 * fetched. Cached lines take the form "value<TAB>description", and describe trims each description
 * to one printable menu line.
 */
#include "cmd/value_completion.hpp"

#include <map>
#include <vector>

#include "cmd/skills_search.hpp"
#include "completion/value_cache.hpp"
#include "models/service.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"
#include "ventaro/installed.hpp"

namespace lumora::cmd {
namespace {

// A completion refresh asks for one large page rather than walking all pages.
constexpr std::int64_t kRefreshPageSize = 100;
// Descriptions are for a menu line: short.
constexpr std::size_t kMaxDescriptionBytes = 80;

std::vector<std::string> idsOf(const models::ModelsListResponse& list) {
  std::vector<std::string> ids;
  if (list.models) {
    for (const auto& model : *list.models) ids.push_back(model.id);
  }
  return ids;
}

// Outside text as one short printable line for a completion menu.
std::string describe(std::string_view text) {
  // Only the first line is kept. Tabs become spaces because a tab separates the value from its
  // description in every cached line.
  std::string line = term::Printable(text.substr(0, text.find('\n')));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  if (line.size() <= kMaxDescriptionBytes) return line;
  // The cut moves over whole UTF-8 runes and keeps the last rune boundary at or below 77 bytes,
  // which leaves room for the three-byte "…". For example, a 100-byte ASCII line keeps 77 bytes
  // plus the ellipsis, 80 bytes in all.
  std::size_t cut = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    format::DecodeRune(line, pos);
    if (pos > kMaxDescriptionBytes - 3) break;
    cut = pos;
  }
  return line.substr(0, cut) + "…";
}

std::vector<std::string> namesOf(const models::ModelsListResponse& list) {
  std::vector<std::string> lines;
  if (list.models) {
    for (const auto& model : *list.models) {
      // A model without a name gets no names line, so its ID later completes bare.
      if (!model.name.empty()) lines.push_back(model.id + "\t" + describe(model.name));
    }
  }
  return lines;
}

std::vector<std::string> slugsOf(const ventaro::SearchResult& page) {
  std::vector<std::string> slugs;
  for (const auto& item : page.Results) slugs.push_back(item.slug);
  return slugs;
}

// "name<TAB>description" for every parameter as --param takes it (the fields
// of an object as "object.field"), and "name=value" for each allowed value.
// The spec's `path` names the parameter inside the request body, which
// --param does not take.
void paramLines(const std::vector<models::ModelParam>& params, const std::string& prefix,
                std::vector<std::string>& lines) {
  for (const auto& param : params) {
    const std::string name = prefix + param.name;
    // Enum values get their own "name=value" lines without a description. ParamCompleter tells
    // them apart from name lines by the '=' before the tab.
    lines.push_back(param.description.empty() ? name : name + "\t" + describe(param.description));
    if (param.constraints && param.constraints->enum_values) {
      for (const auto& value : *param.constraints->enum_values) lines.push_back(name + "=" + value);
    }
    // Fields of an object recurse with the dotted prefix. For example, field "size" of object
    // "image" becomes "image.size".
    if (param.type == "object") paramLines(param.children, name + ".", lines);
  }
}

std::string cacheDir(const Context& context) {
  return completion::CacheDir(context.env.Get("XDG_CACHE_HOME"), context.Home());
}

}  // namespace

cli::ValueCompleter Words(std::initializer_list<const char*> words) {
  std::vector<std::string> list(words.begin(), words.end());
  return [list](const cli::CompletionContext&) { return list; };
}

cli::ValueCompleter ModelIDCompleter(Context& context) {
  return [&context](const cli::CompletionContext&) {
    const std::string dir = cacheDir(context);
    std::vector<std::string> ids =
        completion::Offer(dir, completion::List::kModelIDs, [&context, &dir] {
          const models::Client client = models::NewClient(context.Session(), context.env);
          // Both lists are replaced together from a single page of up to 100 models. A failed
          // request leaves the cache as it was, and write failures are ignored so that completion
          // still answers.
          if (auto list = models::List(client, 1, kRefreshPageSize, "", "")) {
            (void)completion::Replace(dir, completion::List::kModelIDs, idsOf(*list));
            (void)completion::Replace(dir, completion::List::kModelNames, namesOf(*list));
          }
        });
    std::map<std::string, std::string> names;
    // Each cached names line is split at its first tab to map ID to name. An ID with no entry
    // stays bare, and one with a name becomes "id<TAB>name".
    for (const std::string& line : completion::Cached(dir, completion::List::kModelNames)) {
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) names[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (std::string& id : ids) {
      if (auto name = names.find(id); name != names.end()) id += "\t" + name->second;
    }
    return ids;
  };
}

cli::ValueCompleter SkillSlugCompleter(Context& context) {
  return [&context](const cli::CompletionContext&) {
    const std::string dir = cacheDir(context);
    return completion::Offer(dir, completion::List::kSkillSlugs, [&context, &dir] {
      // The search runs with empty arguments, and the slugs of the returned page replace the
      // cached list only when the search succeeds.
      if (auto page = CatalogueClient(context).SearchSkills("", "", "")) {
        (void)completion::Replace(dir, completion::List::kSkillSlugs, slugsOf(*page));
      }
    });
  };
}

cli::ValueCompleter InstalledSkillCompleter(Context& context) {
  return [&context](const cli::CompletionContext&) {
    std::vector<std::string> slugs;
    // Installed skills are read from the home directory on every call and are not cached. The
    // version, when known, is shown as the description "v<version>".
    if (auto skills = ventaro::ListInstalledSkills(context.Home())) {
      for (const auto& skill : *skills) {
        slugs.push_back(skill.version.empty() ? skill.slug : skill.slug + "\tv" + skill.version);
      }
    }
    return slugs;
  };
}

cli::ValueCompleter ParamCompleter(Context& context) {
  return [&context](const cli::CompletionContext& completing) -> std::vector<std::string> {
    // Parameters belong to the model named by the first positional, so nothing is offered until
    // one is given.
    if (completing.positionals.empty()) return {};
    const std::string model = completing.positionals[0];
    const std::vector<std::string> lines =
        completion::OfferModelParams(cacheDir(context), model, [&context, model] {
          const models::Client client = models::NewClient(context.Session(), context.env);
          if (auto spec = models::GetSpec(client, model)) {
            RememberModelParams(context, model, *spec);
          }
        });
    // After "name=" the allowed values; before it the names, each ready for its value.
    const bool value = completing.current.find('=') != std::string::npos;
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      const std::size_t tab = line.find('\t');
      // Only lines whose part before the tab contains '=' are values. In value mode those lines
      // pass through whole; otherwise names gain an '=' before their description. For example,
      // "seed\tRandom seed" becomes "seed=\tRandom seed", and a bare "seed" becomes "seed=".
      const bool is_value = line.substr(0, tab).find('=') != std::string::npos;
      if (is_value != value) continue;
      out.push_back(value ? line
                          : line.substr(0, tab) + "=" +
                                (tab == std::string::npos ? "" : line.substr(tab)));
    }
    return out;
  };
}

void RememberModelIDs(Context& context, const models::ModelsListResponse& list) {
  // Lets a command that has already listed models refresh both cached lists without another
  // request; write failures are ignored.
  const std::string dir = cacheDir(context);
  (void)completion::Remember(dir, completion::List::kModelIDs, idsOf(list));
  (void)completion::Remember(dir, completion::List::kModelNames, namesOf(list));
}

void RememberSkillSlugs(Context& context, const ventaro::SearchResult& page) {
  (void)completion::Remember(cacheDir(context), completion::List::kSkillSlugs, slugsOf(page));
}

void RememberModelParams(Context& context, const std::string& model_id,
                         const models::ModelSpec& spec) {
  std::vector<std::string> lines;
  // A spec without parameters passes an empty list for this model.
  if (spec.parameters) paramLines(*spec.parameters, "", lines);
  (void)completion::ReplaceModelParams(cacheDir(context), model_id, lines);
}

}  // namespace lumora::cmd

#include "cmd/value_completion.hpp"

#include <map>
#include <vector>

#include "completion/value_cache.hpp"
#include "models/service.hpp"
#include "platform/env.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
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
  std::string line = term::Printable(text.substr(0, text.find('\n')));
  for (char& c : line) {
    if (c == '\t') c = ' ';
  }
  if (line.size() <= kMaxDescriptionBytes) return line;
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
      if (!model.name.empty()) lines.push_back(model.id + "\t" + describe(model.name));
    }
  }
  return lines;
}

std::vector<std::string> slugsOf(const ventaro::SearchResult& page) {
  std::vector<std::string> slugs;
  for (const auto& item : page.Results) slugs.push_back(item.Slug);
  return slugs;
}

// "path<TAB>description" for every parameter, nested ones by their path, and
// "path=value" for each allowed value.
void paramLines(const std::vector<models::ModelParam>& params, std::vector<std::string>& lines) {
  for (const auto& param : params) {
    const std::string& path = param.path.empty() ? param.name : param.path;
    lines.push_back(param.description.empty() ? path : path + "\t" + describe(param.description));
    if (param.constraints && param.constraints->enum_values) {
      for (const auto& value : *param.constraints->enum_values) lines.push_back(path + "=" + value);
    }
    paramLines(param.children, lines);
  }
}

}  // namespace

cli::ValueCompleter Words(std::initializer_list<const char*> words) {
  std::vector<std::string> list(words.begin(), words.end());
  return [list](const cli::CompletionContext&) { return list; };
}

cli::ValueCompleter ModelIDCompleter() {
  return [](const cli::CompletionContext&) {
    std::vector<std::string> ids = completion::Offer(completion::List::kModelIDs, [] {
      if (auto list = models::List(1, kRefreshPageSize, "", "")) {
        (void)completion::Replace(completion::List::kModelIDs, idsOf(*list));
        (void)completion::Replace(completion::List::kModelNames, namesOf(*list));
      }
    });
    std::map<std::string, std::string> names;
    for (const std::string& line : completion::Cached(completion::List::kModelNames)) {
      const std::size_t tab = line.find('\t');
      if (tab != std::string::npos) names[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (std::string& id : ids) {
      if (auto name = names.find(id); name != names.end()) id += "\t" + name->second;
    }
    return ids;
  };
}

cli::ValueCompleter SkillSlugCompleter() {
  return [](const cli::CompletionContext&) {
    return completion::Offer(completion::List::kSkillSlugs, [] {
      if (auto page = ventaro::NewClient(env::Get("LUMORA_VENTARO_URL")).SearchSkills("", "", "")) {
        (void)completion::Replace(completion::List::kSkillSlugs, slugsOf(*page));
      }
    });
  };
}

cli::ValueCompleter InstalledSkillCompleter() {
  return [](const cli::CompletionContext&) {
    std::vector<std::string> slugs;
    if (auto skills = ventaro::ListInstalledSkills(fs::HomeDir())) {
      for (const auto& skill : *skills) {
        slugs.push_back(skill.version.empty() ? skill.slug : skill.slug + "\tv" + skill.version);
      }
    }
    return slugs;
  };
}

cli::ValueCompleter ParamCompleter() {
  return [](const cli::CompletionContext& context) -> std::vector<std::string> {
    if (context.positionals.empty()) return {};
    const std::string model = context.positionals[0];
    const std::vector<std::string> lines = completion::OfferModelParams(model, [model] {
      if (auto spec = models::GetSpec(model)) RememberModelParams(model, *spec);
    });
    // After "name=" the allowed values; before it the names, each ready for its value.
    const bool value = context.current.find('=') != std::string::npos;
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      const std::size_t tab = line.find('\t');
      const bool is_value = line.substr(0, tab).find('=') != std::string::npos;
      if (is_value != value) continue;
      out.push_back(value ? line
                          : line.substr(0, tab) + "=" +
                                (tab == std::string::npos ? "" : line.substr(tab)));
    }
    return out;
  };
}

void RememberModelIDs(const models::ModelsListResponse& list) {
  (void)completion::Remember(completion::List::kModelIDs, idsOf(list));
  (void)completion::Remember(completion::List::kModelNames, namesOf(list));
}

void RememberSkillSlugs(const ventaro::SearchResult& page) {
  (void)completion::Remember(completion::List::kSkillSlugs, slugsOf(page));
}

void RememberModelParams(const std::string& model_id, const models::ModelSpec& spec) {
  std::vector<std::string> lines;
  if (spec.parameters) paramLines(*spec.parameters, lines);
  (void)completion::ReplaceModelParams(model_id, lines);
}

}  // namespace lumora::cmd

#include "cmd/value_completion.hpp"

#include <vector>

#include "cmd/skills_search.hpp"
#include "completion/value_cache.hpp"
#include "models/service.hpp"

namespace lumora::cmd {
namespace {

// A completion refresh asks for one large page rather than walking all pages.
constexpr std::int64_t kRefreshPageSize = 100;

std::vector<std::string> idsOf(const models::ModelsListResponse& list) {
  std::vector<std::string> ids;
  if (list.models) {
    for (const auto& model : *list.models) ids.push_back(model.id);
  }
  return ids;
}

std::vector<std::string> slugsOf(const ventaro::SearchResult& page) {
  std::vector<std::string> slugs;
  for (const auto& item : page.Results) slugs.push_back(item.Slug);
  return slugs;
}

std::string cacheDir(const Context& context) {
  return completion::CacheDir(context.env.Get("XDG_CACHE_HOME"), context.Home());
}

}  // namespace

cli::ValueCompleter Words(std::initializer_list<const char*> words) {
  std::vector<std::string> list(words.begin(), words.end());
  return [list] { return list; };
}

cli::ValueCompleter ModelIDCompleter(Context& context) {
  return [&context] {
    const std::string dir = cacheDir(context);
    return completion::Offer(dir, completion::List::kModelIDs, [&context, &dir] {
      const models::Client client = models::NewClient(context.Session(), context.env);
      if (auto list = models::List(client, 1, kRefreshPageSize, "", "")) {
        (void)completion::Replace(dir, completion::List::kModelIDs, idsOf(*list));
      }
    });
  };
}

cli::ValueCompleter SkillSlugCompleter(Context& context) {
  return [&context] {
    const std::string dir = cacheDir(context);
    return completion::Offer(dir, completion::List::kSkillSlugs, [&context, &dir] {
      if (auto page = CatalogueClient(context).SearchSkills("", "", "")) {
        (void)completion::Replace(dir, completion::List::kSkillSlugs, slugsOf(*page));
      }
    });
  };
}

void RememberModelIDs(Context& context, const models::ModelsListResponse& list) {
  (void)completion::Remember(cacheDir(context), completion::List::kModelIDs, idsOf(list));
}

void RememberSkillSlugs(Context& context, const ventaro::SearchResult& page) {
  (void)completion::Remember(cacheDir(context), completion::List::kSkillSlugs, slugsOf(page));
}

}  // namespace lumora::cmd

#include "cmd/value_completion.hpp"

#include <vector>

#include "completion/value_cache.hpp"
#include "models/service.hpp"
#include "platform/env.hpp"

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

}  // namespace

cli::ValueCompleter Words(std::initializer_list<const char*> words) {
  std::vector<std::string> list(words.begin(), words.end());
  return [list] { return list; };
}

cli::ValueCompleter ModelIDCompleter() {
  return [] {
    return completion::Offer(completion::List::kModelIDs, [] {
      if (auto list = models::List(1, kRefreshPageSize, "", "")) {
        (void)completion::Replace(completion::List::kModelIDs, idsOf(*list));
      }
    });
  };
}

cli::ValueCompleter SkillSlugCompleter() {
  return [] {
    return completion::Offer(completion::List::kSkillSlugs, [] {
      if (auto page = ventaro::NewClient(env::Get("LUMORA_VENTARO_URL")).SearchSkills("", "", "")) {
        (void)completion::Replace(completion::List::kSkillSlugs, slugsOf(*page));
      }
    });
  };
}

void RememberModelIDs(const models::ModelsListResponse& list) {
  (void)completion::Remember(completion::List::kModelIDs, idsOf(list));
}

void RememberSkillSlugs(const ventaro::SearchResult& page) {
  (void)completion::Remember(completion::List::kSkillSlugs, slugsOf(page));
}

}  // namespace lumora::cmd

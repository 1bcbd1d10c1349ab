#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/skills_search.hpp"
#include "cmd/value_completion.hpp"
#include "service/service.hpp"
#include "ventaro/client.hpp"
#include "ventaro/presenter.hpp"

// `skills list`, and the search it shares with `skills find`.
namespace lumora::cmd {
namespace {

struct SkillsListOptions {
  std::string category;
  std::string sort;  // accepted, no effect
};

}  // namespace

ventaro::Client CatalogueClient(Context& context) {
  // The variable the catalogue's service profile names, read here only.
  const char* variable = service::ProfileOf(service::Id::kCatalogue).base_url_variable;
  return ventaro::NewClient(context.Session(), context.env.Get(variable), context.Home());
}

Status SearchSkills(Context& context, const std::string& query, const std::string& category,
                    const std::string& cursor) {
  const ventaro::Client client = CatalogueClient(context);
  ventaro::Presenter show(context.out, context.color);
  show.SearchStarted(query, category);
  auto page = client.SearchSkills(query, category, cursor);
  if (!page) return Fail(std::move(page).error());
  RememberSkillSlugs(context, *page);
  show.SearchPage(*page);
  return {};
}

std::unique_ptr<cli::Command> NewSkillsListCommand(Context& context) {
  auto list = std::make_unique<cli::Command>("list", "List skills");
  auto options = std::make_shared<SkillsListOptions>();
  list->SetLong("List all available skills from Ventaro")
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) {
        return SearchSkills(context, "", options->category, "");
      });
  cli::FlagSet& flags = list->Flags();
  flags.StringP(&options->category, "category", 'c', "", "Filter by category");
  flags.StringP(&options->sort, "sort", 's', "", "Sort by (stars, downloads, updated)");
  return list;
}

}  // namespace lumora::cmd

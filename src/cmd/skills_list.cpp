/*
 * Holds the catalogue search that `skills find` and `skills list` share, and the `skills list`
 * command built on it. `CatalogueClient` picks the catalogue address from the service profile's
 * variable, and `SearchSkills` runs one page of a search. It prints that page through the
 * presenter as text, or through `searchPageJSON` and the jq filter. `CheckListingOutput` and
 * `kSearchFields` hold the output form and its help text, for the listings of this file and of
 * `skills find`.
 */
#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/skills_search.hpp"
#include "cmd/value_completion.hpp"
#include "platform/format.hpp"
#include "platform/json.hpp"
#include "service/service.hpp"
#include "ventaro/client.hpp"
#include "ventaro/presenter.hpp"

// `skills list`, and the search it shares with `skills find`.
namespace lumora::cmd {
namespace {

// The fields are filled from the flags at parse time and read by the handler through the shared
// pointer.
struct SkillsListOptions {
  std::string category;
  std::string sort;  // accepted, no effect
  std::string output;
  std::string jq;
};

// One page of results in the JSON form of `skills find` and `skills list`.
Result<std::string> searchPageJSON(const ventaro::SearchResult& page) {
  json::Writer writer(/*indent=*/true);
  writer.BeginObject();
  writer.Key("results");
  writer.BeginArray();
  for (const ventaro::SearchItem& item : page.Results) {
    writer.BeginObject();
    writer.Key("slug");
    writer.String(item.slug);
    writer.Key("display_name");
    writer.String(item.display_name);
    writer.Key("description");
    writer.String(item.description);
    writer.Key("updated_at");
    // The timestamp is written as the integer the catalogue gave, without any conversion.
    writer.Int(item.updated_at);
    writer.EndObject();
  }
  writer.EndArray();
  writer.Key("next_cursor");
  // An empty cursor marks the last page, so JSON shows null there and a caller can stop paging on
  // null.
  if (page.next_cursor.empty()) {
    writer.Null();
  } else {
    writer.String(page.next_cursor);
  }
  writer.EndObject();
  auto text = std::move(writer).Finish();
  // A trailing newline is added only when the writer finished without error.
  if (text) *text += '\n';
  return text;
}

}  // namespace

// Appended to the long help of both `find` and `list`, after a blank line.
const char* const kSearchFields =
    "Output fields (--output json):\n"
    "  results        The skills found, each with:\n"
    "    slug           Skill identifier, use this in \"lumora skills add <slug>\"\n"
    "    display_name   Human-readable skill name\n"
    "    description    What the skill does\n"
    "    updated_at     When the skill was last updated, as the catalogue gives it\n"
    "  next_cursor    The --cursor value of the next page, or null on the last page";

// An empty string means the default text listing; only "json" is accepted besides it.
Status CheckListingOutput(const std::string& output) {
  if (!output.empty() && output != "json") {
    return Fail("unsupported output format " + format::Quote(output));
  }
  return {};
}

// Builds a new client on each call, from the context's HTTP session, the variable's current value
// and the home directory.
ventaro::Client CatalogueClient(Context& context) {
  // The variable the catalogue's service profile names, read here only.
  const char* variable = service::ProfileOf(service::Id::kCatalogue).base_url_variable;
  return ventaro::NewClient(context.Session(), context.env.Get(variable), context.Home());
}

Status SearchSkills(Context& context, const std::string& query, const std::string& category,
                    const std::string& cursor, const JsonFilter& filter) {
  const ventaro::Client client = CatalogueClient(context);
  // Decided once, so the header, the output form and the filter all follow the same choice.
  const bool json = filter.Output() == "json";
  ventaro::Presenter show(context.out, context.color);
  // The header is printed before the request only in text mode, so JSON output holds nothing but
  // the document.
  if (!json) show.SearchStarted(query, category);
  auto page = client.SearchSkills(query, category, cursor);
  if (!page) return Fail(std::move(page).error());
  // Slugs are remembered after every successful search, whether the page is then shown as text or
  // as JSON.
  RememberSkillSlugs(context, *page);
  if (json) {
    auto text = searchPageJSON(*page);
    if (!text) return Fail(std::move(text).error());
    return filter.Print(context.out, *text);
  }
  // Text mode ends here; the presenter prints the page, including anything it shows for the next
  // cursor.
  show.SearchPage(*page);
  return {};
}

std::unique_ptr<cli::Command> NewSkillsListCommand(Context& context) {
  auto list = std::make_unique<cli::Command>("list", "List skills");
  auto options = std::make_shared<SkillsListOptions>();
  list->SetLong(std::string("List all available skills from Ventaro\n\n") + kSearchFields)
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) -> Status {
        LUMORA_TRY(CheckListingOutput(options->output));
        auto filter = JsonFilter::Prepare(options->jq, options->output);
        if (!filter) return Fail(std::move(filter).error());
        // `list` is a search with an empty query and no cursor: it always shows the first page,
        // filtered only by category.
        return SearchSkills(context, "", options->category, "", *filter);
      });
  cli::FlagSet& flags = list->Flags();
  flags.StringP(&options->category, "category", 'c', "", "Filter by category");
  flags.StringP(&options->sort, "sort", 's', "", "Sort by (stars, downloads, updated)");
  flags.String(&options->output, "output", "", "Output format: json (one page of results)");
  flags.Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(flags, &options->jq);
  return list;
}

}  // namespace lumora::cmd

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/value_completion.hpp"
#include "cmd/skills_search.hpp"
#include "platform/http.hpp"
#include "platform/term.hpp"
#include "term/picker.hpp"
#include "ventaro/client.hpp"

// `skills find`, and its inline picker (`-i`).
namespace lumora::cmd {
namespace {

struct SkillsFindOptions {
  std::string category;
  bool interactive = false;
  std::string cursor;
  std::string output;
  std::string jq;
};

// The picker's filter: words written as #name set the category (the last
// one wins), the other words are the query.
struct Filter {
  std::string query;
  std::string category;
};

Filter parseFilter(const std::string& text, const std::string& category) {
  Filter filter{"", category};
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    if (word.size() > 1 && word.front() == '#') {
      filter.category = word.substr(1);
    } else {
      filter.query += (filter.query.empty() ? "" : " ") + word;
    }
  }
  return filter;
}

// Catalogue text on one line of the picker.
std::string oneLine(std::string_view text) {
  std::string shown = term::Printable(text);
  for (char& c : shown) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return shown;
}

// Ends the process at once, the streams flushed: the picker's worker may
// still be waiting for the catalogue, and nothing else is left to do.
[[noreturn]] void endNow(Context& context, int status) {
  context.out.flush();
  context.err.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

Status runPicker(Context& context, cli::Command& command, const std::string& query,
                 const std::string& category) {
  if (!context.prompts || !term::IsTerminal(1)) {
    return Fail("interactive mode needs a terminal; search with: lumora skills find <query>");
  }
  const std::string base_url = CatalogueClient(context).APIBaseURL();
  // The searches run on the picker's worker thread, on a session of their own
  // made from the same environment. Nothing of it is written on the terminal
  // the picker draws on.
  http::SessionOptions session_options =
      http::SessionOptions::FromEnvironment(context.env, context.err);
  session_options.trace = nullptr;
  session_options.warnings = nullptr;
  auto session = std::make_shared<http::Session>(std::move(session_options));
  term::PickerFetch fetch = [session, base_url, category](
                                const std::string& text,
                                const std::string& next) -> Result<term::PickerPage> {
    const Filter filter = parseFilter(text, category);
    auto page =
        ventaro::Client(*session, base_url).SearchSkills(filter.query, filter.category, next);
    if (!page) return Fail(oneLine(page.error().text()));
    term::PickerPage shown;
    shown.next = page->next_cursor;
    for (const ventaro::SearchItem& item : page->Results) {
      shown.items.push_back(
          {item.slug, oneLine(item.display_name), oneLine(item.slug), oneLine(item.description)});
    }
    return shown;
  };

  term::PickerOptions options;
  options.prompt = "Search skills: ";
  options.query = query;
  options.color = context.color;
  options.describe = [category](const std::string& text) {
    const std::string chosen = parseFilter(text, category).category;
    return chosen.empty() ? std::string("all categories") : "category " + oneLine(chosen);
  };
  context.out.flush();
  auto outcome = term::RunPicker(options, std::move(fetch));
  if (!outcome) return Fail(std::move(outcome).error());
  switch (outcome->kind) {
    case term::PickerOutcome::Kind::kChosen: {
      Status added = AddSkill(context, outcome->chosen.key, "", false);
      if (!outcome->worker_left_running) return added;
      // A search left running must not see the process torn down under it:
      // the outcome is told here, as the root would tell it, and the process
      // ends at once.
      if (!added) {
        context.err << "Error: " << term::Printable(clierrors::Present(added.error()).text())
                    << "\n"
                    << command.UsageString() << "\n";
      }
      endNow(context, added ? context.exit_status : 1);
    }
    case term::PickerOutcome::Kind::kSignalled:
      endNow(context, 128 + outcome->signal);
    case term::PickerOutcome::Kind::kCancelled:
      if (outcome->worker_left_running) endNow(context, 0);
      return {};
  }
  return {};
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsFindCommand(Context& context) {
  auto find = std::make_unique<cli::Command>("find [query]", "Search for skills");
  auto options = std::make_shared<SkillsFindOptions>();
  find->SetLong(std::string("Search for skills by keyword or browse by category interactively\n\n") +
                kSearchFields)
      .SetArgs(cli::MaximumNArgs(1))
      .SetHandler([&context, options](cli::Command& self,
                                      const std::vector<std::string>& args) -> Status {
        const std::string query = args.empty() ? "" : args[0];
        LUMORA_TRY(CheckListingOutput(options->output));
        auto filter = JsonFilter::Prepare(options->jq, options->output);
        if (!filter) return Fail(std::move(filter).error());
        if (options->interactive) {
          if (!filter->Output().empty()) {
            return Fail("--interactive picks a skill on the terminal: leave out --output and --jq");
          }
          return runPicker(context, self, query, options->category);
        }
        return SearchSkills(context, query, options->category, options->cursor, *filter);
      });
  cli::FlagSet& flags = find->Flags();
  flags.StringP(&options->category, "category", 'c', "", "Filter by category");
  flags.BoolP(&options->interactive, "interactive", 'i', false,
              "Interactive mode (browse by category)");
  flags.String(&options->cursor, "cursor", "", "Page cursor for pagination");
  flags.String(&options->output, "output", "", "Output format: json (one page of results)");
  flags.Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(flags, &options->jq);
  return find;
}

}  // namespace lumora::cmd

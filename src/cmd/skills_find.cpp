#include <iostream>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/value_completion.hpp"
#include "platform/term.hpp"
#include "ventaro/client.hpp"

// `skills find`.
namespace lumora::cmd {
namespace {

struct SkillsFindFlags {
  std::string category;
  bool interactive = false;
  std::string cursor;
};
SkillsFindFlags skills_find_flags;

// `skills find [query]`: reads skills_find_flags; args holds at most the query.
Status runSkillsFind(cli::Command& /*command*/, const std::vector<std::string>& args) {
  ventaro::Console console{std::cout, std::cerr, std::cin, term::ColorEnabled()};
  const std::string query = args.empty() ? "" : args[0];
  return ventaro::NewClient().Find(query, skills_find_flags.category, skills_find_flags.interactive,
                                   skills_find_flags.cursor, console, RememberSkillSlugs);
}

}  // namespace

std::unique_ptr<cli::Command> NewSkillsFindCommand() {
  auto find = std::make_unique<cli::Command>("find [query]", "Search for skills");
  find->SetLong("Search for skills by keyword or browse by category interactively")
      .SetArgs(cli::MaximumNArgs(1))
      .SetHandler(runSkillsFind);
  cli::FlagSet& flags = find->Flags();
  flags.StringP(&skills_find_flags.category, "category", 'c', "", "Filter by category");
  flags.BoolP(&skills_find_flags.interactive, "interactive", 'i', false,
              "Interactive mode (browse by category)");
  flags.String(&skills_find_flags.cursor, "cursor", "", "Page cursor for pagination");
  return find;
}

}  // namespace lumora::cmd

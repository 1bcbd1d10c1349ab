#include <memory>
#include <string>

#include "cmd/commands.hpp"
#include "cmd/skills_search.hpp"

// `skills find`.
namespace lumora::cmd {
namespace {

struct SkillsFindOptions {
  std::string category;
  bool interactive = false;
  std::string cursor;
};

}  // namespace

std::unique_ptr<cli::Command> NewSkillsFindCommand(Context& context) {
  auto find = std::make_unique<cli::Command>("find [query]", "Search for skills");
  auto options = std::make_shared<SkillsFindOptions>();
  find->SetLong("Search for skills by keyword or browse by category interactively")
      .SetArgs(cli::MaximumNArgs(1))
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>& args) {
        if (options->interactive) return Status(Fail("interactive mode not implemented yet"));
        return searchSkills(context, args.empty() ? "" : args[0], options->category,
                            options->cursor);
      });
  cli::FlagSet& flags = find->Flags();
  flags.StringP(&options->category, "category", 'c', "", "Filter by category");
  flags.BoolP(&options->interactive, "interactive", 'i', false,
              "Interactive mode (browse by category)");
  flags.String(&options->cursor, "cursor", "", "Page cursor for pagination");
  return find;
}

}  // namespace lumora::cmd

// The manual pages that the build installs: the root's page carries the whole
// reference, each command's page only what concerns that command.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

namespace stdfs = std::filesystem;

// Each test gets its own CommandEnv and temporary directory, and SetUp writes every manual page
// into that directory before the test body reads any of them by name.
class ManualPages : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hidden `__manpages` command writes the pages into the directory it is given. A fatal
    // failure here makes gtest skip the test body, so no test reads pages that were never written.
    const auto written = env_.Run({"__manpages", dir_.path().string()});
    ASSERT_EQ(written.exit_status, 0) << written.err;
  }

  // Reads `<name>.1` whole. When the file does not exist, the stream stays unopened and the result
  // is empty, which is why the per-command test asserts that each page is non-empty before
  // checking it.
  std::string Page(const std::string& name) const {
    std::ifstream in(dir_.path() / (name + ".1"));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The section's text, up to the next section; empty when the page has none.
  static std::string Section(const std::string& page, const std::string& heading) {
    // The search includes ".SH " and the trailing newline, so "FILES" cannot match a longer
    // heading that starts with it. Roff quotes headings that contain a space, so callers pass
    // "\"EXIT STATUS\"" with its quotes.
    const std::size_t start = page.find(".SH " + heading + "\n");
    if (start == std::string::npos) return "";
    // The search for the end starts one past `start` so the section's own heading is not found
    // again, and the leading "\n" means only a heading at the start of a line ends the section.
    const std::size_t end = page.find("\n.SH ", start + 1);
    // The result keeps its own heading line and drops the newline before the next heading: for
    // ".SH A\nx\n.SH B\n" and heading "A" it is ".SH A\nx". A section that is present is therefore
    // never "", so "" always means the page has no such heading.
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }

  CommandEnv env_;
  TempDir dir_;
};

TEST_F(ManualPages, TheRootPageHasTheWholeReferenceExitStatusesAndTopics) {
  const std::string root = Page("lumora");
  const std::string environment = Section(root, "ENVIRONMENT");
  const auto help = env_.Run({"help", "environment"});
  ASSERT_EQ(help.exit_status, 0);
  // Every variable of `help environment`, from the same table.
  std::istringstream lines(help.out.substr(0, help.out.find("\nFiles")));
  std::size_t variables = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("  ")) continue;
    // Variable rows are indented two spaces, and a name ends at the next two-space gap: "
    // LUMORA_DEBUG  Enable" yields "LUMORA_DEBUG".
    const std::string name = line.substr(2, line.find("  ", 2) - 2);
    std::string escaped;
    // Roff writes a hyphen as "\-", so each '-' is escaped before searching for the name in bold
    // (\fB...\fR).
    for (const char c : name) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(environment.find("\\fB" + escaped + "\\fR"), std::string::npos) << name;
    ++variables;
  }
  // The lower bound catches a parse that finds no rows, which would otherwise let the loop pass
  // without checking anything.
  EXPECT_GT(variables, 30u);
  EXPECT_NE(Section(root, "FILES").find("~/.config/lumora/config.yml"), std::string::npos);
  const std::string status = Section(root, "\"EXIT STATUS\"");
  // Each exit code must appear as its own tagged paragraph (.TP) with the code in bold.
  for (const char* code : {"0", "1", "130", "143"}) {
    EXPECT_NE(status.find(".TP\n\\fB" + std::string(code) + "\\fR\n"), std::string::npos) << code;
  }
  EXPECT_NE(Section(root, "\"HELP TOPICS\"").find("\\fBlumora help environment\\fR"),
            std::string::npos)
      << root;
}

TEST_F(ManualPages, ACommandsPageListsOnlyWhatThatCommandReadsAndWrites) {
  const struct {
    const char* page;
    std::vector<std::string> listed;
    std::vector<std::string> absent;
  } cases[] = {
      {"lumora-version", {}, {"LUMORA_", "VASKIR_", "GATEWAY_URL", "HOME", "config.yml"}},
      {"lumora-run",
       {"LUMORA_MODELS_URL", "LUMORA_GENERATION_URL", "VASKIR_SANDBOX_ID", "LUMORA_NO_KEYCHAIN",
        "config.yml", "results saved by"},
       {"LUMORA_VENTARO_URL", "BROWSER", "LUMORA_PROMPT_DISABLED", "skills\\-config.json"}},
      {"lumora-skills-config",
       {"LUMORA_VENTARO_URL", "skills\\-config.json"},
       {"VASKIR_", "LUMORA_NO_KEYCHAIN", "LUMORA_DEBUG", "config.yml"}},
      {"lumora-skills-remove",
       {"LUMORA_PROMPT_DISABLED", "~/.agents/skills/SLUG"},
       {"LUMORA_DEBUG", "VASKIR_", "LUMORA_VENTARO_URL"}},
      {"lumora-auth-login",
       {"BROWSER", "LUMORA_BASE_URL"},
       {"LUMORA_VENTARO_URL", "VASKIR_SESSION"}},
      // A group's page: what any of its commands uses.
      {"lumora-skills", {"LUMORA_VENTARO_URL", "LUMORA_PROMPT_DISABLED"}, {"VASKIR_"}},
  };
  // The `absent` entries such as "VASKIR_" act as prefixes, so a single variable from that family
  // is enough to fail the case.
  for (const auto& c : cases) {
    const std::string page = Page(c.page);
    ASSERT_FALSE(page.empty()) << c.page;
    // Only the ENVIRONMENT and FILES sections are searched, so names that appear in SEE ALSO or in
    // the description do not count as listed.
    const std::string reference = Section(page, "ENVIRONMENT") + Section(page, "FILES");
    for (const std::string& text : c.listed) {
      EXPECT_NE(reference.find(text), std::string::npos) << c.page << " lacks " << text;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(reference.find(text), std::string::npos) << c.page << " lists " << text;
    }
    // Exit statuses belong only on the root page, so a command's page must have no such heading at
    // all.
    EXPECT_EQ(Section(page, "\"EXIT STATUS\""), "") << c.page;
    EXPECT_NE(Section(page, "\"SEE ALSO\"").find("\\fBlumora\\fR(1)"), std::string::npos) << c.page;
  }
  // The version page must leave out the ENVIRONMENT heading entirely, not merely keep the section
  // empty, because Section returns "" only when the heading is missing.
  EXPECT_EQ(Section(Page("lumora-version"), "ENVIRONMENT"), "");
  // Siblings are named too.
  EXPECT_NE(Section(Page("lumora-skills-add"), "\"SEE ALSO\"")
                .find("\\fBlumora\\-skills\\-remove\\fR(1)"),
            std::string::npos);
}

}  // namespace
}  // namespace lumora::testing

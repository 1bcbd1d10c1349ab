// Black-box tests of `skills installed` and `skills remove` in a temporary
// HOME: a skill installed by `skills add`, an agent link made by hand and a
// user's own directory where a link could stand.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace lumora::testing {
namespace {

namespace stdfs = std::filesystem;

class SkillsInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.vars["LUMORA_VENTARO_URL"] = server_.URL();
    server_.On("GET", "/skills/pdf",
               Reply{200, R"({"skill":{"slug":"pdf","displayName":"PDF Tools"},)"
                          R"("latestVersion":{"version":"1.2.0"}})"});
    server_.On("GET", "/skills/pdf/download",
               Reply{200,
                     BuildZip({{"pdf/SKILL.md", "---\nname: pdf\nversion: 1.2.0\n---\n# PDF\n",
                                false, 0, false}}),
                     "application/zip"});
    // Claude Code and Codex are installed; Cursor's skills directory holds
    // the user's own "pdf" folder, which is no link.
    stdfs::create_directories(home() / ".claude");
    stdfs::create_directories(home() / ".codex");
    WriteFile(home() / ".cursor/skills/pdf/mine.txt", "user data");
    const auto added = env_.Run({"skills", "add", "pdf", "--yes"});
    ASSERT_EQ(added.exit_status, 0) << added.err;
    // A hand-made skill without version or links, and an install in progress.
    WriteFile(home() / ".agents/skills/notes/README.md", "x");
    stdfs::create_directories(home() / ".agents/skills/.pdf.new-abc");
  }

  stdfs::path home() const { return env_.home(); }

  FakeServer server_;
  CommandEnv env_;
};

TEST_F(SkillsInstalled, ListsVersionsAndLinkedAgents) {
  const auto result = env_.Run({"skills", "installed"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "notes\n  Agents: none\n"
            "pdf v1.2.0\n  Agents: Claude Code, Codex\n");

  CommandEnv empty;
  EXPECT_EQ(empty.Run({"skills", "installed"}).out, "No skills installed.\n");
}

TEST_F(SkillsInstalled, RemoveWithoutATerminalRefusesUnlessYesAndLeavesUserFilesAlone) {
  const stdfs::path entry = home() / ".agents/skills/pdf";
  const stdfs::path claude_link = home() / ".claude/skills/pdf";
  // A link of the user's own that points elsewhere is not ours to remove.
  stdfs::create_directories(home() / "elsewhere");
  stdfs::remove(home() / ".codex/skills/pdf");
  stdfs::create_directory_symlink(home() / "elsewhere", home() / ".codex/skills/pdf");

  // Standard input is no terminal: whatever it holds, nothing is asked or removed.
  for (const std::string answer : {"", "n\n", "y\n", "Y\n"}) {
    const auto result = env_.Run({"skills", "remove", "pdf"}, answer);
    EXPECT_EQ(result.exit_status, 1) << answer;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(
        result.err.starts_with("Error: refusing to remove skill \"pdf\" without "
                               "confirmation; pass --yes\n"))
        << result.err;
    EXPECT_TRUE(stdfs::exists(entry / "SKILL.md"));
    EXPECT_TRUE(stdfs::is_symlink(claude_link));
  }
  // Prompts switched off count as no terminal, also on a terminal (see the pty tests).
  env_.vars["LUMORA_PROMPT_DISABLED"] = "1";
  EXPECT_EQ(env_.Run({"skills", "remove", "pdf"}, "y\n").exit_status, 1);
  env_.vars.erase("LUMORA_PROMPT_DISABLED");

  const auto result = env_.Run({"skills", "remove", "pdf", "--yes"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "  ⚠ Left " + (home() / ".cursor/skills/pdf").string() +
                            " alone: it is not a link to the global copy\n"
                            "  ✓ Unlinked Claude Code: " +
                            claude_link.string() + "\n✅ Removed skill pdf\n");
  EXPECT_FALSE(stdfs::exists(entry));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(claude_link)));
  EXPECT_EQ(ReadFile(home() / ".cursor/skills/pdf/mine.txt"), "user data");
  EXPECT_TRUE(stdfs::is_symlink(home() / ".codex/skills/pdf"));
  EXPECT_TRUE(stdfs::exists(home() / "elsewhere"));
  EXPECT_TRUE(stdfs::exists(home() / ".agents/skills/notes/README.md"));
}

TEST_F(SkillsInstalled, RemoveChecksTheSlug) {
  struct Case {
    std::string slug, error;
  } cases[] = {
      {"..", "invalid skill slug \"..\": it must name a single directory"},
      {"../.cursor/skills/pdf",
       "invalid skill slug \"../.cursor/skills/pdf\": it must name a "
       "single directory"},
      {"", "invalid skill slug \"\": it must name a single directory"},
      {"absent", "skill \"absent\" is not installed"},
  };
  for (const auto& c : cases) {
    const auto result = env_.Run({"skills", "remove", c.slug, "--yes"});
    EXPECT_EQ(result.exit_status, 1) << c.slug;
    EXPECT_TRUE(result.err.starts_with("Error: " + c.error + "\nUsage:\n  lumora skills remove"))
        << result.err;
  }
  EXPECT_EQ(ReadFile(home() / ".cursor/skills/pdf/mine.txt"), "user data");
  EXPECT_TRUE(stdfs::exists(home() / ".agents/skills/pdf/SKILL.md"));
}

}  // namespace
}  // namespace lumora::testing

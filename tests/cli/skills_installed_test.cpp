// Black-box tests of `skills installed` and `skills remove` in a temporary
// HOME: a skill installed by `skills add`, an agent link made by hand and a
// user's own directory where a link could stand.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

// Only a directory is a skill. A plain file, a FIFO or a link to a file in
// the repository is neither listed nor removed, and the removal says why.
TEST_F(SkillsInstalled, EntriesThatAreNoDirectoryAreLeftAlone) {
  const stdfs::path repo = home() / ".agents/skills";
  WriteFile(repo / "todo", "my own notes");
  WriteFile(home() / "target.txt", "linked file");
  stdfs::create_symlink(home() / "target.txt", repo / "linked");
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0600), 0);
  // A skill whose SKILL.md is a FIFO is listed without a version, at once.
  stdfs::create_directories(repo / "odd");
  ASSERT_EQ(::mkfifo((repo / "odd/SKILL.md").c_str(), 0600), 0);

  env_.timeout = std::chrono::seconds(20);
  const auto listed = env_.Run({"skills", "installed"});
  EXPECT_FALSE(listed.timed_out);
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "notes\n  Agents: none\n"
            "odd\n  Agents: none\n"
            "pdf v1.2.0\n  Agents: Claude Code, Codex\n");

  for (const std::string slug : {"todo", "linked", "pipe"}) {
    const auto removed = env_.Run({"skills", "remove", slug, "--yes"});
    EXPECT_EQ(removed.exit_status, 1) << slug;
    EXPECT_EQ(removed.out, "") << slug;
    EXPECT_TRUE(removed.err.starts_with("Error: " + (repo / slug).string() +
                                        " is not a skill directory; it was left alone\n"))
        << removed.err;
  }
  EXPECT_EQ(ReadFile(repo / "todo"), "my own notes");
  EXPECT_TRUE(stdfs::is_symlink(repo / "linked"));
  EXPECT_EQ(ReadFile(home() / "target.txt"), "linked file");
  EXPECT_EQ(stdfs::symlink_status(repo / "pipe").type(), stdfs::file_type::fifo);
}

// A link of the user's that points at another skill whose name merely starts
// with the removed one's is not the removed skill's link.
TEST_F(SkillsInstalled, RemoveMatchesLinkTargetsExactly) {
  const stdfs::path repo = home() / ".agents/skills";
  stdfs::create_directories(repo / "foo");
  WriteFile(repo / "foobar/SKILL.md", "---\nname: foobar\n---\n");
  stdfs::create_directories(home() / ".continue/skills");
  const stdfs::path link = home() / ".continue/skills/foo";
  const stdfs::path rows[] = {repo / "foobar", repo / "foobar/", repo / "foo/../foobar"};
  for (const auto& target : rows) {
    stdfs::create_directories(repo / "foo");
    stdfs::create_directory_symlink(target, link);
    const auto result = env_.Run({"skills", "remove", "foo", "--yes"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out.find("Unlinked"), std::string::npos) << target << result.out;
    EXPECT_TRUE(stdfs::is_symlink(link)) << target;
    EXPECT_EQ(stdfs::read_symlink(link), target);
    EXPECT_FALSE(stdfs::exists(repo / "foo")) << target;
    EXPECT_TRUE(stdfs::exists(repo / "foobar/SKILL.md")) << target;
    stdfs::remove(link);
  }
}

}  // namespace
}  // namespace lumora::testing

/*
 * Finds a skill by keyword and installs it. The test then checks that its files land under the
 * agents directory in HOME and that a symlink in the pre-created tool directory points at that
 * copy.
 */
#include "end_to_end.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

TEST_F(EndToEnd, SkillFoundInstalledAndLinked) {
  Start();
  // The link checks below expect this directory to exist before the add runs.
  fs::create_directories(env_->home() / ".claude");
  const auto found = env_->Run({"skills", "find", "video"});
  ASSERT_EQ(found.exit_status, 0) << found.err;
  EXPECT_NE(found.out.find("slug: • lumora-video"), std::string::npos) << found.out;

  const auto added = env_->Run({"skills", "add", "lumora-video", "--yes"});
  ASSERT_EQ(added.exit_status, 0) << added.out << added.err;
  const fs::path repository = env_->home() / ".agents/skills/lumora-video";
  EXPECT_TRUE(fs::is_regular_file(repository / "SKILL.md"));
  EXPECT_TRUE(fs::is_regular_file(repository / "scripts/generate.sh"));
  const fs::path link = env_->home() / ".claude/skills/lumora-video";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), repository);
  EXPECT_NE(added.out.find("Claude Code -> " + link.string()), std::string::npos) << added.out;
}

}  // namespace
}  // namespace lumora::testing

/*
 * Tests the agent table and the detection of installed agents in a home directory. AgentConfigs
 * builds a fixed, ordered table whose global skill directories sit under the given home.
 * DetectAllInstalledAgents returns the table entries whose marker entry exists under that home, in
 * table order. Each detection test uses its own temporary home, so no real home directory is read.
 */
#include "ventaro/agent_detector.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace lumora::ventaro {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;

// Keeps only the name field, in input order, so one assertion can check both membership and
// ordering.
std::vector<std::string> names(const std::vector<AgentConfig>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.name);
  return out;
}

TEST(AgentDetector, TableInOrderWithGlobalDirsUnderHome) {
  // The trailing slash on the home path must not double up: every global directory is expected as
  // "/home/user/.x/skills".
  const auto agents = AgentConfigs("/home/user/");
  ASSERT_EQ(agents.size(), 6u);
  const std::vector<std::vector<std::string>> want = {
      {"cursor", "Cursor", ".agents/skills", "/home/user/.cursor/skills"},
      {"claude-code", "Claude Code", ".claude/skills", "/home/user/.claude/skills"},
      {"codex", "Codex", ".agents/skills", "/home/user/.codex/skills"},
      {"cline", "Cline", ".agents/skills", "/home/user/.agents/skills"},
      {"continue", "Continue", ".continue/skills", "/home/user/.continue/skills"},
      {"openclaw", "OpenClaw", "skills", "/home/user/.openclaw/skills"},
  };
  // Each row holds name, display name, local directory and global directory, compared as one
  // vector against the entry at the same index.
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((std::vector<std::string>{agents[i].name, agents[i].display_name,
                                        agents[i].local_skills_dir, agents[i].global_skills_dir}),
              want[i]);
  }
  // Without a home directory the global directories are relative.
  EXPECT_EQ(AgentConfigs("")[1].global_skills_dir, ".claude/skills");
}

TEST(AgentDetector, DetectsDotEntriesOfAnyKindInTableOrder) {
  TempDir home;
  // An empty home yields an empty list rather than an error.
  EXPECT_TRUE(DetectAllInstalledAgents(home.str()).empty());

  stdfs::create_directory(home.path() / ".claude");  // created first, listed second
  stdfs::create_directory(home.path() / ".cursor");
  testing::WriteFile(home.path() / ".codex", "a regular file counts");
  stdfs::create_directory(home.path() / "real-continue");
  stdfs::create_directory_symlink(home.path() / "real-continue", home.path() / ".continue");
  // A link to an existing directory (.continue) and a plain file (.codex) both count, but a
  // dangling link (.openclaw) does not, so detection follows links and ignores the entry's type.
  stdfs::create_directory_symlink(home.path() / "missing", home.path() / ".openclaw");
  // The order follows the table, not creation order: .claude was made before .cursor but is listed
  // after it.
  EXPECT_EQ(names(DetectAllInstalledAgents(home.str())),
            (std::vector<std::string>{"cursor", "claude-code", "codex", "continue"}));
}

TEST(AgentDetector, OnlyAgentsDirectoryMeansCline) {
  TempDir home;
  stdfs::create_directory(home.path() / ".agents");
  const auto agents = DetectAllInstalledAgents(home.str());
  ASSERT_EQ(names(agents), std::vector<std::string>{"cline"});
  // The global directory is built from the home string as given, so it must match the temporary
  // path exactly.
  EXPECT_EQ(agents[0].global_skills_dir, home.str() + "/.agents/skills");
}

}  // namespace
}  // namespace lumora::ventaro

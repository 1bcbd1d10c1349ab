/*
 * Builds the fixed table of six known agents and picks out the ones present under a home
 * directory. AgentConfigs turns each row into a record whose global skills directory is
 * `home`/dot_dir/skills. DetectAllInstalledAgents keeps the records whose dot-directory exists.
 */
#include "ventaro/agent_detector.hpp"

#include "platform/fs.hpp"

namespace lumora::ventaro {

std::vector<AgentConfig> AgentConfigs(const std::string& home) {
  struct Row {
    const char* name;
    const char* display_name;
    const char* local_dir;
    const char* dot_dir;
  };
  static constexpr Row kRows[] = {
      {"cursor", "Cursor", ".agents/skills", ".cursor"},
      {"claude-code", "Claude Code", ".claude/skills", ".claude"},
      {"codex", "Codex", ".agents/skills", ".codex"},
      {"cline", "Cline", ".agents/skills", ".agents"},
      {"continue", "Continue", ".continue/skills", ".continue"},
      {"openclaw", "OpenClaw", "skills", ".openclaw"},
  };
  std::vector<AgentConfig> agents;
  agents.reserve(std::size(kRows));
  for (const Row& row : kRows) {
    // The local directory is copied as it stands, while only the global one is joined under
    // `home`.
    agents.push_back(
        {row.name, row.display_name, row.local_dir, fs::Join({home, row.dot_dir, "skills"})});
  }
  return agents;
}

std::vector<AgentConfig> DetectAllInstalledAgents(const std::string& home) {
  std::vector<AgentConfig> installed;
  for (AgentConfig& agent : AgentConfigs(home)) {
    // fs::Dir drops the trailing "skills", so the dot-directory is tested rather than its skills
    // folder; for example "/h/.x/skills" checks "/h/.x".
    if (fs::Exists(fs::Dir(agent.global_skills_dir))) installed.push_back(std::move(agent));
  }
  return installed;
}

}  // namespace lumora::ventaro

#pragma once

#include <string>
#include <vector>

// The coding agents the installer knows, and which of them the user has.
namespace lumora::ventaro {

struct AgentConfig {
  std::string Name;
  std::string DisplayName;
  std::string LocalSkillsDir;
  std::string GlobalSkillsDir;
};

// The six known agents in their fixed order, with the global skills
// directories under `home` (relative paths when `home` is empty).
std::vector<AgentConfig> getAgentConfigs(const std::string& home);

// The agents whose dot-directory under `home` exists (links followed, any kind
// of file), in table order; never fails.
std::vector<AgentConfig> DetectAllInstalledAgents(const std::string& home);

}  // namespace lumora::ventaro

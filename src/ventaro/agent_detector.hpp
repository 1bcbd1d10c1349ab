#pragma once

#include <string>
#include <vector>

// The coding agents the installer knows, and which of them the user has.
namespace lumora::ventaro {

struct AgentConfig {
  std::string name;
  std::string display_name;
  std::string local_skills_dir;
  std::string global_skills_dir;
};

// The six known agents in their fixed order, with the global skills
// directories under `home` (relative paths when `home` is empty).
std::vector<AgentConfig> AgentConfigs(const std::string& home);

// The agents whose dot-directory under `home` exists (links followed, any kind
// of file), in table order; never fails.
std::vector<AgentConfig> DetectAllInstalledAgents(const std::string& home);

}  // namespace lumora::ventaro

#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "ventaro/agent_detector.hpp"

// The skills in the global repository, and their removal.
namespace lumora::ventaro {

struct InstalledSkill {
  std::string slug;
  std::string version;                     // from the front matter of SKILL.md; empty when unknown
  std::string entry;                       // the repository entry's path
  std::vector<AgentConfig> linked_agents;  // agents whose link points at the entry
};

// The skills under `home`/.agents/skills in name order, hidden entries (an
// installation in progress) left out; none when the repository is missing.
Result<std::vector<InstalledSkill>> ListInstalledSkills(const std::string& home);

// Asked before anything is removed, with the number of agent links that
// would go: true to go on, false to remove nothing, or a failure to return.
using RemovalConfirmation = std::function<Result<bool>(std::size_t link_count)>;

// Removes the skill's agent links (only symbolic links that point at its
// repository entry) and then the entry, reporting on `out`. Unless `yes`,
// `confirm` decides first. Real directories and files at a link path are
// left alone and reported. Slugs are checked as for installation.
Status RemoveSkill(const std::string& home, const std::string& slug, bool yes,
                   const RemovalConfirmation& confirm, std::ostream& out, bool color);

}  // namespace lumora::ventaro

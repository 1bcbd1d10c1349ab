#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "ventaro/agent_detector.hpp"

// Skill installation: unpacking into the global repository and linking the
// skill into each agent. Nothing here prints; what was done comes back as a value.
namespace lumora::ventaro {

// One agent's link to an installed skill.
struct LinkOutcome {
  std::string agent;            // the agent's display name
  std::string link;             // where the link is (or was to be) made
  std::string directory_error;  // the agent's skill directory could not be made
  std::string link_error;       // the link itself could not be made
  bool Made() const { return directory_error.empty() && link_error.empty(); }
};

// What an installation did.
struct InstallReport {
  std::string entry;               // the skill's directory in the global repository
  std::vector<LinkOutcome> links;  // one per agent whose directory is not the entry itself
};

// Fails with "invalid skill slug ..." unless `slug` names a single directory.
Status checkSlug(const std::string& slug);

// The skill's directory in the global repository under `home`.
std::string skillEntryPath(const std::string& home, const std::string& slug);

// Unpacks the archive in place of `entry` (an earlier copy survives a
// failure) and links it into each agent's skill directory. Fails when the
// archive cannot be unpacked or put in place; a link that fails is recorded
// in the report instead.
Result<InstallReport> InstallSkill(std::string_view archive, const std::string& entry,
                                   const std::string& slug, const std::vector<AgentConfig>& agents);

// Unpacks the archive into `target`, dropping a folder that holds every entry.
// Fails, before writing anything, when an entry would land outside `target`,
// and on an unreadable archive, a damaged entry or a write failure.
Status extractZip(std::string_view archive, const std::string& target);

// Makes `link_path` a symbolic link to `entry`; fails with "symlink ENTRY LINK: reason".
Status linkOrCopyDir(const std::string& entry, const std::string& link_path);

}  // namespace lumora::ventaro

#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "ventaro/client.hpp"

// Skill installation: unpacking, linking and the dry-run plan.
namespace lumora::ventaro {

// Unpacks the archive into `target`, dropping a folder that holds every entry.
// Fails, before writing anything, when an entry would land outside `target`,
// and on an unreadable archive, a damaged entry or a write failure.
Status extractZip(std::string_view archive, const std::string& target);

// Makes `link_path` a symbolic link to `entry`; fails with "symlink ENTRY LINK: reason".
Status linkOrCopyDir(const std::string& entry, const std::string& link_path);

// Prints, on the console's error stream, what installing the skill would do;
// changes nothing and never fails.
void dryRunSkillAdd(const std::string& slug, const std::string& version, bool global,
                    Console& console);

}  // namespace lumora::ventaro

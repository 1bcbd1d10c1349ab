#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "ventaro/agent_detector.hpp"

// Skill installation: unpacking into the global repository and linking the
// skill into each agent. Nothing here prints; what was done comes back as a value.
namespace lumora::ventaro {

// Bounds on what an archive may unpack to. The sizes are counted as the data
// is written, whatever the archive's headers claim.
struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // 1 GiB
  std::uint64_t max_entries = 100000;
  // An entry may grow to at most this many times its compressed size, once
  // past `ratio_floor` bytes (small files compress well and harm no one).
  std::uint64_t max_ratio = 100;
  std::uint64_t ratio_floor = std::uint64_t{1} << 20;
};

struct ExtractOptions {
  ExtractLimits limits;
  // Asked before each entry and after every MiB of a large one; true stops
  // the extraction with "interrupted". Archives of many files are unpacked by
  // several threads, which may ask at the same time.
  std::function<bool()> stop;
};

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
Status CheckSlug(const std::string& slug);

// The skill's directory in the global repository under `home`.
std::string SkillEntryPath(const std::string& home, const std::string& slug);

// Tidies what a killed installation of `slug` left beside `entry`: an unpacked
// copy never swapped in (".<slug>.new-*") is deleted, and an old copy moved
// aside (".<slug>.old-*") is put back when nothing stands at `entry`. Runs
// under the repository's lock, so it never takes the staging directory of an
// installation running in another process; fails only when the lock fails.
Status TidyAfterInterruptedInstall(const std::string& entry, const std::string& slug);

// Unpacks the archive in place of `entry` (an earlier copy survives a
// failure) and links it into each agent's skill directory. Fails when the
// archive cannot be unpacked or put in place; a link that fails is recorded
// in the report instead.
Result<InstallReport> InstallSkill(std::string_view archive, const std::string& entry,
                                   const std::string& slug, const std::vector<AgentConfig>& agents);

// Unpacks the archive into `target`, dropping a folder that holds every entry
// (on several threads when it holds many files).
// Fails, before writing anything, when an entry would land outside `target`,
// when the archive holds no files (only directories, or nothing) and when it
// has too many entries; fails on the way on an unreadable archive, a damaged
// entry, a write failure, a breach of the size or ratio limits and a stop.
// What was written before a failure stays for the caller to remove.
Status ExtractZip(std::string_view archive, const std::string& target,
                  const ExtractOptions& options = {});

// Makes `link_path` a symbolic link to `entry`; fails with "symlink ENTRY LINK: reason".
Status LinkDir(const std::string& entry, const std::string& link_path);

}  // namespace lumora::ventaro

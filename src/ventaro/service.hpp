#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "ventaro/client.hpp"

// Skill installation: unpacking, linking and the dry-run plan.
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
  // Asked between writes; true stops the extraction with "interrupted".
  std::function<bool()> stop;
};

// Unpacks the archive into `target`, dropping a folder that holds every entry.
// Fails, before writing anything, when an entry would land outside `target`,
// when the archive holds no files (only directories, or nothing) and when it
// has too many entries; fails on the way on an unreadable archive, a damaged
// entry, a write failure, a breach of the size or ratio limits and a stop.
// What was written before a failure stays for the caller to remove.
Status extractZip(std::string_view archive, const std::string& target,
                  const ExtractOptions& options = {});

// Makes `link_path` a symbolic link to `entry`; fails with "symlink ENTRY LINK: reason".
Status linkOrCopyDir(const std::string& entry, const std::string& link_path);

// Prints, on the console's error stream, what installing the skill would do;
// changes nothing and never fails.
void dryRunSkillAdd(const std::string& slug, const std::string& version, bool global,
                    Console& console);

}  // namespace lumora::ventaro

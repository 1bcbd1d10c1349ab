#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace lumora::emulator {

// One member of an archive. Names ending in "/" are directories.
struct ZipMember {
  std::string name;
  std::string content;
  bool executable = false;
};

// A ZIP archive (deflated members) holding `members` in order, or a message.
std::expected<std::string, std::string> BuildZip(const std::vector<ZipMember>& members);

}  // namespace lumora::emulator

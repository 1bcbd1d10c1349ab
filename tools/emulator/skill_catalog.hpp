#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "emulator/zip_writer.hpp"

namespace lumora::emulator {

// One skill of the catalogue.
struct Skill {
  std::string slug;
  std::string display_name;
  std::string description;
  std::string category;
  std::vector<std::string> versions;   // oldest first; the last is the latest
  std::int64_t updated_at = 0;         // Unix milliseconds
  std::string instructions;            // the body of SKILL.md
  std::vector<ZipMember> extra_files;  // paths relative to the skill folder
};

// The catalogue in its listing order.
const std::vector<Skill>& Skills();

// The skill with this slug, or nullptr.
const Skill* FindSkill(const std::string& slug);

// The skill's ZIP archive for one of its versions: a top folder named after
// the slug holding SKILL.md and the extra files.
std::expected<std::string, std::string> SkillArchive(const Skill& skill,
                                                     const std::string& version);

}  // namespace lumora::emulator

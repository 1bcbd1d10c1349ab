#include "ventaro/installed.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "ventaro/service.hpp"

namespace lumora::ventaro {
namespace {

// SKILL.md is small; a larger file is not read for its version.
constexpr std::size_t kMaxSkillFile = 1 << 20;

std::string repositoryDir(const std::string& home) { return fs::Join({home, ".agents", "skills"}); }

// The `version:` of the front matter between the leading "---" lines.
std::string frontMatterVersion(const std::string& entry) {
  auto text = fs::ReadRegularFile(fs::Join({entry, "SKILL.md"}), kMaxSkillFile);
  if (!text || !*text) return "";
  std::istringstream lines(**text);
  std::string line;
  if (!std::getline(lines, line) || format::TrimSpace(line) != "---") return "";
  while (std::getline(lines, line)) {
    const std::string_view trimmed = format::TrimSpace(line);
    if (trimmed == "---") break;
    if (!trimmed.starts_with("version:")) continue;
    std::string_view value = format::TrimSpace(trimmed.substr(8));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // Shown on a terminal: printable ASCII only, and short.
    std::string version;
    for (char c : value.substr(0, 64)) {
      if (c >= 0x20 && c < 0x7f) version += c;
    }
    return version;
  }
  return "";
}

// Only a directory is a skill: `add` never makes anything else, and a file
// a user put beside the skills is not ours to list or delete.
bool isSkillEntry(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The target of the symbolic link at `path`; empty when it is none.
std::string linkTarget(const std::string& path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "";
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// Whether a link target names the entry, as the installer writes it or relative to the link.
bool pointsAt(const std::string& link_path, const std::string& entry) {
  std::string target = linkTarget(link_path);
  if (target.empty()) return false;
  if (!target.starts_with('/')) target = fs::Join({fs::Dir(link_path), target});
  return fs::Clean(target) == fs::Clean(entry);
}

// The agents (own link path distinct from the entry) and their link paths.
std::vector<std::pair<AgentConfig, std::string>> linkPaths(const std::string& home,
                                                           const std::string& slug,
                                                           const std::string& entry) {
  std::vector<std::pair<AgentConfig, std::string>> out;
  for (AgentConfig& agent : AgentConfigs(home)) {
    std::string link = fs::Join({agent.global_skills_dir, slug});
    if (link == entry) continue;  // an agent that reads the repository itself
    out.emplace_back(std::move(agent), std::move(link));
  }
  return out;
}

}  // namespace

Result<std::vector<InstalledSkill>> ListInstalledSkills(const std::string& home) {
  const std::string repository = repositoryDir(home);
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(repository.c_str()));
  std::vector<InstalledSkill> skills;
  if (!dir) {
    if (errno == ENOENT || errno == ENOTDIR) return skills;
    return Fail("open " + repository + ": " + fs::ErrnoText(errno));
  }
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string name = item->d_name;
    if (name.starts_with('.')) continue;
    InstalledSkill skill;
    skill.slug = name;
    skill.entry = fs::Join({repository, name});
    if (!isSkillEntry(skill.entry)) continue;
    skill.version = frontMatterVersion(skill.entry);
    for (auto& [agent, link] : linkPaths(home, name, skill.entry)) {
      if (pointsAt(link, skill.entry)) skill.linked_agents.push_back(std::move(agent));
    }
    skills.push_back(std::move(skill));
  }
  std::sort(skills.begin(), skills.end(),
            [](const InstalledSkill& a, const InstalledSkill& b) { return a.slug < b.slug; });
  return skills;
}

Status RemoveSkill(const std::string& home, const std::string& slug, bool yes,
                   const RemovalConfirmation& confirm, std::ostream& out, bool color) {
  LUMORA_TRY(CheckSlug(slug));
  using term::Style;
  auto paint = [&](Style style, std::string_view text) { return term::Paint(style, text, color); };
  const std::string entry = SkillEntryPath(home, slug);
  const auto links = linkPaths(home, slug, entry);
  std::vector<std::string> ours;
  for (const auto& [agent, link] : links) {
    if (fs::IsSymlink(link) && pointsAt(link, entry)) ours.push_back(link);
  }
  if (!fs::LExists(entry) && ours.empty()) {
    return Fail("skill " + format::Quote(slug) + " is not installed");
  }
  if (fs::LExists(entry) && !isSkillEntry(entry)) {
    return Fail(entry + " is not a skill directory; it was left alone");
  }

  if (!yes) {
    auto confirmed = confirm(ours.size());
    if (!confirmed) return Fail(std::move(confirmed).error());
    if (!*confirmed) return {};
  }

  for (const auto& [agent, link] : links) {
    if (fs::IsSymlink(link)) {
      if (!pointsAt(link, entry)) continue;  // someone else's link
      if (auto removed = fs::Remove(link); !removed) return Fail(std::move(removed).error());
      out << "  " << paint(Style::kGreen, "✓") << " Unlinked " << agent.display_name << ": "
          << paint(Style::kGrey, link) << "\n";
    } else if (fs::LExists(link)) {
      out << "  " << paint(Style::kYellow, "⚠") << " Left " << link
          << " alone: it is not a link to the global copy\n";
    }
  }
  if (auto removed = fs::RemoveAll(entry); !removed) return Fail(std::move(removed).error());
  out << paint(Style::kBoldGreen, "✅ Removed skill") << " " << paint(Style::kCyan, slug) << "\n";
  return {};
}

}  // namespace lumora::ventaro

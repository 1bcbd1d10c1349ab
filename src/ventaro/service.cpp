#include "ventaro/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <istream>
#include <ostream>
#include <set>
#include <sstream>

#include "platform/crypto.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/term.hpp"
#include "platform/zip.hpp"
#include "ventaro/agent_detector.hpp"

namespace lumora::ventaro {
namespace {

using term::Style;

bool insideDir(const std::string& path, const std::string& root) {
  if (root == ".") return path != ".." && !path.starts_with("../") && !path.starts_with('/');
  if (root == "/") return path.starts_with('/');
  return path == root || path.starts_with(root + "/");
}

Error pathError(const char* op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + fs::ErrnoText(errnum));
}

Status writeEntry(const zip::Archive& archive, const zip::Entry& entry, const std::string& path) {
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), 0755));
  auto reader = archive.OpenEntry(entry);
  if (!reader) return Fail(std::move(reader).error());
  // The stored permission bits are not applied: nothing unpacked is executable.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Fail(pathError("open", path, errno));
  char buffer[65536];
  for (;;) {
    auto n = reader->Read(buffer, sizeof buffer);
    if (!n) {
      ::close(fd);
      return Fail(std::move(n).error());
    }
    if (*n == 0) break;
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t w = ::write(fd, buffer + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return Fail(pathError("write", path, err));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return {};
}

bool isEmptyDir(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_empty(path, ec) && !ec;
}

// Puts the freshly unpacked `staging` directory in place of `entry`. The old
// entry is moved aside first and deleted only once the new one stands.
Status replaceEntry(const std::string& staging, const std::string& entry, const std::string& slug) {
  if (isEmptyDir(staging)) {
    // An archive without entries leaves no repository entry behind.
    (void)fs::RemoveAll(staging);
    if (fs::LExists(entry)) (void)fs::RemoveAll(entry);
    return {};
  }
  if (!fs::LExists(entry)) {
    if (auto moved = fs::Rename(staging, entry); !moved) {
      (void)fs::RemoveAll(staging);
      return moved;
    }
    return {};
  }
  auto aside = fs::MakeUniqueDir(fs::Join({fs::Dir(entry), "." + slug + ".old-"}), 0700);
  if (!aside) {
    (void)fs::RemoveAll(staging);
    return Fail(std::move(aside).error());
  }
  const std::string old_entry = fs::Join({*aside, slug});
  if (auto moved = fs::Rename(entry, old_entry); !moved) {
    (void)fs::RemoveAll(staging);
    (void)fs::RemoveAll(*aside);
    return moved;
  }
  if (auto moved = fs::Rename(staging, entry); !moved) {
    (void)fs::Rename(old_entry, entry);
    (void)fs::RemoveAll(staging);
    (void)fs::RemoveAll(*aside);
    return moved;
  }
  (void)fs::RemoveAll(*aside);
  return {};
}

// Unpacks into a fresh directory beside the entry, so that a failed download
// or a damaged archive never costs the user the copy already installed.
Status installEntry(std::string_view archive, const std::string& entry, const std::string& slug) {
  const std::string repository = fs::Dir(entry);
  LUMORA_TRY(fs::MkdirAll(repository, 0755));
  auto staging = fs::MakeUniqueDir(fs::Join({repository, "." + slug + ".new-"}), 0755);
  if (!staging) return Fail(std::move(staging).error());
  if (auto extracted = extractZip(archive, *staging); !extracted) {
    (void)fs::RemoveAll(*staging);
    return extracted;
  }
  return replaceEntry(*staging, entry, slug);
}

bool validSlug(const std::string& slug) {
  return !slug.empty() && slug != "." && slug != ".." && slug.find('/') == std::string::npos;
}

std::string readAnswer(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::string word;
  words >> word;
  return format::Lower(word);
}

std::string joinDisplayNames(const std::vector<AgentConfig>& agents) {
  std::string names;
  for (const AgentConfig& agent : agents) {
    if (!names.empty()) names += ", ";
    names += agent.DisplayName;
  }
  return names;
}

}  // namespace

Status extractZip(std::string_view bytes, const std::string& target) {
  auto archive = zip::Archive::Open(bytes);
  if (!archive) return Fail(std::move(archive).error());
  const std::vector<zip::Entry>& entries = archive->Entries();

  std::set<std::string> tops;
  for (const zip::Entry& entry : entries) {
    std::string top = entry.name.substr(0, entry.name.find('/'));
    if (!top.empty()) tops.insert(std::move(top));
  }
  const std::string strip = tops.size() == 1 ? *tops.begin() + "/" : "";

  // Every path is checked before the first byte is written.
  const std::string root = fs::Clean(target);
  std::vector<std::string> paths(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view relative = entries[i].name;
    if (!strip.empty() && relative.starts_with(strip)) relative.remove_prefix(strip.size());
    if (relative.empty()) continue;
    paths[i] = fs::Join({root, relative});
    if (!insideDir(paths[i], root)) {
      return Fail("archive entry " + format::Quote(entries[i].name) +
                  " would be written outside the target directory");
    }
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (paths[i].empty()) continue;
    if (entries[i].is_dir) {
      (void)fs::MkdirAll(paths[i], 0755);
      continue;
    }
    LUMORA_TRY(writeEntry(*archive, entries[i], paths[i]));
  }
  return {};
}

Status linkOrCopyDir(const std::string& entry, const std::string& link_path) {
  int rc;
  do {
    rc = ::symlink(entry.c_str(), link_path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail("symlink " + entry + " " + link_path + ": " + fs::ErrnoText(errno));
  }
  return {};
}

void dryRunSkillAdd(const std::string& slug, const std::string& version, bool /*global*/,
                    Console& console) {
  std::ostream& err = console.err;
  err << "[dry-run] Would install skill: " << slug << "\n";
  err << "[dry-run]   Version: " << (version.empty() ? "latest" : version) << "\n";
  err << "[dry-run]   Target: " << fs::HomeDir() << "/.agents/skills/" << slug << "\n";
  const std::vector<AgentConfig> agents = DetectAllInstalledAgents();
  if (!agents.empty()) {
    err << "[dry-run]   Detected agents: " << joinDisplayNames(agents) << "\n";
    err << "[dry-run]   Would create symlinks to " << agents.size() << " agent(s)\n";
  }
  err << "[dry-run] No changes made. Remove --dry-run to install.\n";
  err.flush();
}

Status Client::Add(const std::string& slug, const std::string& version, bool /*global*/, bool yes,
                   Console& console) const {
  if (!validSlug(slug)) {
    return Fail("invalid skill slug " + format::Quote(slug) + ": it must name a single directory");
  }
  std::ostream& out = console.out;
  auto paint = [&](Style style, std::string_view text) {
    return term::Paint(style, text, console.color);
  };

  out << paint(Style::kBold, "📦 Installing skill:") << " " << paint(Style::kCyan, slug) << "\n";
  auto detail = GetSkillDetail(slug);
  if (!detail) return Fail(std::move(detail).error());
  const std::string chosen = version.empty() ? detail->LatestVersion.Version : version;
  out << paint(Style::kBold, "▸") << " "
      << paint(Style::kBold, term::Printable(detail->Skill.DisplayName)) << " v"
      << paint(Style::kGreen, term::Printable(chosen)) << "\n";
  out << "  " << term::Printable(detail->Skill.Description) << "\n\n";

  out << paint(Style::kBold, "⬇ Downloading...") << "\n";
  out.flush();
  auto archive = DownloadSkill(slug, chosen);
  if (!archive) return Fail(Error::Wrap("Download skill failed: ", std::move(archive).error()));
  auto sha = crypto::SHA256Hex(*archive);
  if (!sha) return Fail(std::move(sha).error());
  out << "  " << paint(Style::kGrey, "SHA256: " + *sha) << "\n";

  const std::vector<AgentConfig> agents = DetectAllInstalledAgents();
  if (!agents.empty()) {
    out << "  " << paint(Style::kGrey, "Detected agents:") << " "
        << paint(Style::kCyan, joinDisplayNames(agents)) << "\n";
  }

  const std::string entry = fs::Join({fs::HomeDir(), ".agents", "skills", slug});
  if (fs::Exists(entry) && !yes) {
    out << "Skill " << paint(Style::kCyan, slug) << " already exists. Overwrite? [y/N] ";
    out.flush();
    if (readAnswer(console.in) != "y") {
      out << paint(Style::kYellow, "Installation cancelled.") << "\n";
      return {};
    }
  }

  out << paint(Style::kBold, "📂 Extracting to global repository...") << "\n";
  out.flush();
  if (auto installed = installEntry(*archive, entry, slug); !installed) {
    return Fail(Error::Wrap("Extract failed: ", std::move(installed).error()));
  }

  out << paint(Style::kBold, "🔗 Creating symlinks...") << "\n";
  int linked = 0;
  for (const AgentConfig& agent : agents) {
    const std::string link = fs::Join({agent.GlobalSkillsDir, slug});
    if (link == entry) continue;
    if (auto made = fs::MkdirAll(agent.GlobalSkillsDir, 0755); !made) {
      out << "  " << paint(Style::kYellow, "⚠") << " Failed to create directory for "
          << agent.DisplayName << ": " << made.error().text() << "\n";
      continue;
    }
    // Only a link from an earlier installation is replaced. A real directory
    // or file here belongs to the user; the link then fails with "file exists".
    if (fs::IsSymlink(link)) (void)fs::Remove(link);
    if (auto made = linkOrCopyDir(entry, link); !made) {
      out << "  " << paint(Style::kYellow, "⚠") << " Failed to link to " << agent.DisplayName
          << ": " << made.error().text() << "\n";
      continue;
    }
    out << "  " << paint(Style::kGreen, "✓") << " " << paint(Style::kCyan, agent.DisplayName)
        << " -> " << paint(Style::kGrey, link) << "\n";
    ++linked;
  }

  out << "\n";
  out << paint(Style::kBoldGreen, "✅ Installation complete!") << "\n";
  out << "  " << paint(Style::kGrey, "Global repository:") << " " << paint(Style::kCyan, entry)
      << "\n";
  if (linked > 0) {
    out << "  " << paint(Style::kGrey, "Symlinks:") << " Linked to " << linked << " agent(s)\n";
  }
  out << "\n";
  out << paint(Style::kBold, "Usage:") << "\n";
  out << "  The skill is now available in all your agent sessions.\n";
  out << "  Restart your agent if needed to load the new skill.\n";
  out.flush();
  return {};
}

Status Client::Find(const std::string& query, const std::string& category, bool interactive,
                    const std::string& cursor, Console& console) const {
  if (interactive) return Fail("interactive mode not implemented yet");
  std::ostream& out = console.out;
  auto paint = [&](Style style, std::string_view text) {
    return term::Paint(style, text, console.color);
  };
  const std::string label = query.empty() ? "all" : query;
  if (!category.empty()) {
    out << "🔍 Searching for \"" << label << "\" in category \"" << category << "\"\n\n";
  } else {
    out << "🔍 Searching for \"" << label << "\"\n\n";
  }
  out.flush();
  auto page = SearchSkills(query, category, cursor);
  if (!page) return Fail(std::move(page).error());
  if (page->Results.empty()) {
    out << "No skills found.\n";
    out.flush();
    return {};
  }
  out << "Found " << page->Results.size() << " result(s)\n\n";
  for (const SearchItem& item : page->Results) {
    out << paint(Style::kCyan, term::Printable(item.DisplayName)) << "\n";
    out << "  " << term::Printable(item.Description) << "\n";
    out << "  " << paint(Style::kGrey, "slug:") << " • "
        << paint(Style::kYellow, term::Printable(item.Slug)) << "\n\n";
  }
  if (!page->NextCursor.empty()) {
    out << "To view more results, use: --cursor " << term::Printable(page->NextCursor) << "\n";
  }
  out.flush();
  return {};
}

Status Client::List(const std::string& category, const std::string& /*sort*/,
                    Console& console) const {
  return Find("", category, false, "", console);
}

Status Client::Config(const std::string& set_url, bool show, Console& console) const {
  auto config = LoadConfig();
  if (!config) return Fail(std::move(config).error());
  std::ostream& out = console.out;
  auto paint = [&](Style style, std::string_view text) {
    return term::Paint(style, text, console.color);
  };
  if (!set_url.empty()) {
    config->APIBaseURL = set_url;
    LUMORA_TRY(SaveConfig(*config));
    out << paint(Style::kGreen, "✓") << " API URL updated to: " << paint(Style::kCyan, set_url)
        << "\n";
    out.flush();
    return {};
  }
  if (!show) return Fail("use --set-url or --show");
  out << paint(Style::kBold, "Current Configuration:") << "\n";
  out << "  " << paint(Style::kGrey, "API URL:") << " "
      << paint(Style::kCyan, term::Printable(config->APIBaseURL)) << "\n";
  out << "  " << paint(Style::kGrey, "Config file:") << " " << paint(Style::kCyan, configFilePath())
      << "\n";
  out.flush();
  return {};
}

}  // namespace lumora::ventaro

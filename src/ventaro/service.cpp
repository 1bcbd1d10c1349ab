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
#include "platform/interrupt.hpp"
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

// The running totals of one extraction, checked before each chunk is written.
struct Budget {
  const ExtractOptions& options;
  std::uint64_t total = 0;
};

Status writeEntry(const zip::Archive& archive, const zip::Entry& entry, const std::string& path,
                  Budget& budget) {
  const ExtractLimits& limits = budget.options.limits;
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), 0755));
  auto reader = archive.OpenEntry(entry);
  if (!reader) return Fail(std::move(reader).error());
  // The stored permission bits are not applied: nothing unpacked is executable.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Fail(pathError("open", path, errno));
  auto abandon = [fd](Error error) {
    ::close(fd);
    return Fail(std::move(error));
  };
  std::uint64_t written = 0;
  char buffer[65536];
  for (;;) {
    if (budget.options.stop && budget.options.stop()) return abandon(Error("interrupted"));
    auto n = reader->Read(buffer, sizeof buffer);
    if (!n) return abandon(std::move(n).error());
    if (*n == 0) break;
    written += *n;
    budget.total += *n;
    if (limits.max_ratio != 0 && written > limits.ratio_floor &&
        written / limits.max_ratio > entry.compressed_size) {
      return abandon(Error("archive entry " + format::Quote(entry.name) + " unpacks to more than " +
                           std::to_string(limits.max_ratio) + " times its compressed size"));
    }
    if (budget.total > limits.max_total_bytes) {
      return abandon(Error("archive unpacks to more than " +
                           std::to_string(limits.max_total_bytes) + " bytes"));
    }
    std::size_t done = 0;
    while (done < *n) {
      const ssize_t w = ::write(fd, buffer + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(pathError("write", path, errno));
      }
      done += static_cast<std::size_t>(w);
    }
  }
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return {};
}

// Staging names are "." + slug + ".new-" or ".old-" + a 12-character suffix.
bool isStagingName(std::string_view name, const std::string& slug, std::string_view kind) {
  const std::string prefix = "." + slug + std::string(kind);
  if (!name.starts_with(prefix) || name.size() != prefix.size() + 12) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// Tidies what an interrupted or killed installation of `slug` left beside the
// entry: an unpacked copy never swapped in is deleted, and an old copy moved
// aside is put back when no copy stands in its place (else deleted).
void cleanStaleStaging(const std::string& repository, const std::string& slug,
                       const std::string& entry) {
  std::error_code ec;
  std::vector<std::string> olds, news;
  for (const auto& item : std::filesystem::directory_iterator(repository, ec)) {
    const std::string name = item.path().filename().string();
    if (isStagingName(name, slug, ".old-")) olds.push_back(item.path().string());
    if (isStagingName(name, slug, ".new-")) news.push_back(item.path().string());
  }
  for (const std::string& aside : olds) {
    const std::string kept = fs::Join({aside, slug});
    if (!fs::LExists(entry) && fs::LExists(kept)) (void)fs::Rename(kept, entry);
    (void)fs::RemoveAll(aside);
  }
  for (const std::string& staging : news) (void)fs::RemoveAll(staging);
}

// Puts the freshly unpacked `staging` directory in place of `entry`. The old
// entry is moved aside first and deleted only once the new one stands.
Status replaceEntry(const std::string& staging, const std::string& entry, const std::string& slug) {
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

// Runs the tidy-up under the repository lock, so that it never takes the
// staging directory of an installation running in another process.
Status tidyAfterInterruptedInstall(const std::string& entry, const std::string& slug) {
  const std::string repository = fs::Dir(entry);
  if (!fs::Exists(repository)) return {};
  auto lock = fs::DirLock::Acquire(repository);
  if (!lock) return Fail(std::move(lock).error());
  interrupt::Guard guard;
  cleanStaleStaging(repository, slug, entry);
  return {};
}

// Unpacks into a fresh directory beside the entry, so that a failed download,
// a damaged or hostile archive, or an interrupt never costs the user the copy
// already installed. SIGINT and SIGTERM wait until the staging directory is
// swapped in or removed; a signal during the unpacking rolls back.
Status installEntry(std::string_view archive, const std::string& entry, const std::string& slug) {
  const std::string repository = fs::Dir(entry);
  LUMORA_TRY(fs::MkdirAll(repository, 0755));
  auto lock = fs::DirLock::Acquire(repository);
  if (!lock) return Fail(std::move(lock).error());
  interrupt::Guard guard;
  auto staging = fs::MakeUniqueDir(fs::Join({repository, "." + slug + ".new-"}), 0755);
  if (!staging) return Fail(std::move(staging).error());
  ExtractOptions options;
  options.stop = [&guard] { return guard.Requested(); };
  if (auto extracted = extractZip(archive, *staging, options); !extracted) {
    (void)fs::RemoveAll(*staging);
    return extracted;
  }
  if (guard.Requested()) {
    (void)fs::RemoveAll(*staging);
    return Fail("interrupted");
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

Status extractZip(std::string_view bytes, const std::string& target,
                  const ExtractOptions& options) {
  auto archive = zip::Archive::Open(bytes);
  if (!archive) return Fail(std::move(archive).error());
  const std::vector<zip::Entry>& entries = archive->Entries();
  if (entries.size() > options.limits.max_entries) {
    return Fail("archive has more than " + std::to_string(options.limits.max_entries) + " entries");
  }

  std::set<std::string> tops;
  for (const zip::Entry& entry : entries) {
    std::string top = entry.name.substr(0, entry.name.find('/'));
    if (!top.empty()) tops.insert(std::move(top));
  }
  const std::string strip = tops.size() == 1 ? *tops.begin() + "/" : "";

  // Every path is checked before the first byte is written.
  const std::string root = fs::Clean(target);
  std::vector<std::string> paths(entries.size());
  bool any_file = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view relative = entries[i].name;
    if (!strip.empty() && relative.starts_with(strip)) relative.remove_prefix(strip.size());
    if (relative.empty()) continue;
    paths[i] = fs::Join({root, relative});
    if (!insideDir(paths[i], root)) {
      return Fail("archive entry " + format::Quote(entries[i].name) +
                  " would be written outside the target directory");
    }
    if (!entries[i].is_dir) any_file = true;
  }
  // Installing nothing in place of a skill would delete it and call that success.
  if (!any_file) return Fail("archive holds no files");

  Budget budget{options};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (paths[i].empty()) continue;
    if (entries[i].is_dir) {
      (void)fs::MkdirAll(paths[i], 0755);
      continue;
    }
    LUMORA_TRY(writeEntry(*archive, entries[i], paths[i], budget));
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
  out << paint(Style::kBold, "▸") << " " << paint(Style::kBold, detail->Skill.DisplayName) << " v"
      << paint(Style::kGreen, chosen) << "\n";
  out << "  " << detail->Skill.Description << "\n\n";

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
  LUMORA_TRY(tidyAfterInterruptedInstall(entry, slug));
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
    out << paint(Style::kCyan, item.DisplayName) << "\n";
    out << "  " << item.Description << "\n";
    out << "  " << paint(Style::kGrey, "slug:") << " • " << paint(Style::kYellow, item.Slug)
        << "\n\n";
  }
  if (!page->NextCursor.empty()) {
    out << "To view more results, use: --cursor " << page->NextCursor << "\n";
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
  out << "  " << paint(Style::kGrey, "API URL:") << " " << paint(Style::kCyan, config->APIBaseURL)
      << "\n";
  out << "  " << paint(Style::kGrey, "Config file:") << " " << paint(Style::kCyan, configFilePath())
      << "\n";
  out.flush();
  return {};
}

}  // namespace lumora::ventaro

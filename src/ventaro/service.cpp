#include "ventaro/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/zip.hpp"

namespace lumora::ventaro {
namespace {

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

Status checkSlug(const std::string& slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string::npos) {
    return Fail("invalid skill slug " + format::Quote(slug) + ": it must name a single directory");
  }
  return {};
}

std::string skillEntryPath(const std::string& home, const std::string& slug) {
  return fs::Join({home, ".agents", "skills", slug});
}

Result<InstallReport> InstallSkill(std::string_view archive, const std::string& entry,
                                   const std::string& slug,
                                   const std::vector<AgentConfig>& agents) {
  LUMORA_TRY(installEntry(archive, entry, slug));
  InstallReport report;
  report.entry = entry;
  for (const AgentConfig& agent : agents) {
    LinkOutcome outcome;
    outcome.agent = agent.DisplayName;
    outcome.link = fs::Join({agent.GlobalSkillsDir, slug});
    if (outcome.link == entry) continue;
    if (auto made = fs::MkdirAll(agent.GlobalSkillsDir, 0755); !made) {
      outcome.directory_error = made.error().text();
    } else {
      // Only a link from an earlier installation is replaced. A real directory
      // or file here belongs to the user; the link then fails with "file exists".
      if (fs::IsSymlink(outcome.link)) (void)fs::Remove(outcome.link);
      if (auto linked = linkOrCopyDir(entry, outcome.link); !linked) {
        outcome.link_error = linked.error().text();
      }
    }
    report.links.push_back(std::move(outcome));
  }
  return report;
}

}  // namespace lumora::ventaro

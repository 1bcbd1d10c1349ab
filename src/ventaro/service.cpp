#include "ventaro/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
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

// The running totals of one extraction, shared by the threads that unpack it.
struct Budget {
  explicit Budget(const ExtractOptions& given) : options(given) {}
  const ExtractOptions& options;
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<Error> failure;  // of the lowest-numbered entry that failed
  std::size_t failed_at = 0;

  bool stopRequested() const { return options.stop && options.stop(); }
  void fail(std::size_t index, Error error) {
    std::lock_guard lock(mutex);
    if (!failure || index < failed_at) {
      failure = std::move(error);
      failed_at = index;
    }
    failed = true;
  }
};

// Large entries also ask whether to stop after every this many bytes; small
// ones ask once, before they are opened, which spares a system call per chunk.
constexpr std::uint64_t kStopCheckBytes = std::uint64_t{1} << 20;

Status writeEntry(const zip::Archive& archive, const zip::Entry& entry, const std::string& path,
                  Budget& budget) {
  const ExtractLimits& limits = budget.options.limits;
  if (budget.stopRequested()) return Fail("interrupted");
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
  std::uint64_t unchecked = 0;
  char buffer[65536];
  for (;;) {
    if (unchecked >= kStopCheckBytes) {
      unchecked = 0;
      if (budget.stopRequested()) return abandon(Error("interrupted"));
    }
    auto n = reader->Read(buffer, sizeof buffer);
    if (!n) return abandon(std::move(n).error());
    if (*n == 0) break;
    written += *n;
    unchecked += *n;
    if (limits.max_ratio != 0 && written > limits.ratio_floor &&
        written / limits.max_ratio > entry.compressed_size) {
      return abandon(Error("archive entry " + format::Quote(entry.name) + " unpacks to more than " +
                           std::to_string(limits.max_ratio) + " times its compressed size"));
    }
    // Counted before the write, so that the threads together never write past the limit.
    if (budget.total.fetch_add(*n) + *n > limits.max_total_bytes) {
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

// Unpacks the entries whose numbers `next` hands out until none is left or
// any thread failed. Files side by side cost one directory check, not one each.
void unpackEntries(const zip::Archive& archive, const std::vector<zip::Entry>& entries,
                   const std::vector<std::string>& paths, std::atomic<std::size_t>& next,
                   Budget& budget) {
  std::string made_dir;
  while (!budget.failed) {
    const std::size_t i = next.fetch_add(1);
    if (i >= entries.size()) return;
    if (paths[i].empty()) continue;
    if (entries[i].is_dir) {
      (void)fs::MkdirAll(paths[i], 0755);
      continue;
    }
    std::string dir = fs::Dir(paths[i]);
    if (dir != made_dir) {
      if (auto made = fs::MkdirAll(dir, 0755); !made)
        return budget.fail(i, std::move(made).error());
      made_dir = std::move(dir);
    }
    if (auto written = writeEntry(archive, entries[i], paths[i], budget); !written) {
      return budget.fail(i, std::move(written).error());
    }
  }
}

// Archives with this many files are unpacked by several threads (each with its
// own reader of the archive), as inflating dominates their installation.
constexpr std::size_t kParallelFiles = 64;
constexpr unsigned kMaxThreads = 4;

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

}  // namespace

Status TidyAfterInterruptedInstall(const std::string& entry, const std::string& slug) {
  const std::string repository = fs::Dir(entry);
  if (!fs::Exists(repository)) return {};
  auto lock = fs::DirLock::Acquire(repository);
  if (!lock) return Fail(std::move(lock).error());
  interrupt::Guard guard;
  cleanStaleStaging(repository, slug, entry);
  return {};
}

namespace {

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
  if (auto extracted = ExtractZip(archive, *staging, options); !extracted) {
    (void)fs::RemoveAll(*staging);
    return extracted;
  }
  if (guard.Requested()) {
    (void)fs::RemoveAll(*staging);
    return Fail("interrupted");
  }
  return replaceEntry(*staging, entry, slug);
}

}  // namespace

Status ExtractZip(std::string_view bytes, const std::string& target,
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
  std::size_t files = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view relative = entries[i].name;
    if (!strip.empty() && relative.starts_with(strip)) relative.remove_prefix(strip.size());
    if (relative.empty()) continue;
    paths[i] = fs::Join({root, relative});
    if (!insideDir(paths[i], root)) {
      return Fail("archive entry " + format::Quote(entries[i].name) +
                  " would be written outside the target directory");
    }
    if (!entries[i].is_dir) ++files;
  }
  // Installing nothing in place of a skill would delete it and call that success.
  if (files == 0) return Fail("archive holds no files");
  // Two entries for one path are written one after the other, the later
  // winning, as a single thread would.
  std::vector<std::string_view> sorted(paths.begin(), paths.end());
  std::sort(sorted.begin(), sorted.end());
  const bool shared_path =
      std::adjacent_find(sorted.begin(), sorted.end(), [](std::string_view a, std::string_view b) {
        return !a.empty() && a == b;
      }) != sorted.end();

  Budget budget(options);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> helpers;
  if (files >= kParallelFiles && !shared_path) {
    const unsigned threads = std::min(std::thread::hardware_concurrency(), kMaxThreads);
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back([&] {
          if (auto own = zip::Archive::Open(bytes)) {
            unpackEntries(*own, entries, paths, next, budget);
          }
          // A reader that cannot be made leaves the entries to the other threads.
        });
      } catch (const std::system_error&) {
        break;  // no more threads: the ones running do the work
      }
    }
  }
  unpackEntries(*archive, entries, paths, next, budget);
  for (std::thread& helper : helpers) helper.join();
  if (budget.failure) return Fail(std::move(*budget.failure));
  return {};
}

Status LinkDir(const std::string& entry, const std::string& link_path) {
  int rc;
  do {
    rc = ::symlink(entry.c_str(), link_path.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return Fail("symlink " + entry + " " + link_path + ": " + fs::ErrnoText(errno));
  }
  return {};
}

Status CheckSlug(const std::string& slug) {
  if (slug.empty() || slug == "." || slug == ".." || slug.find('/') != std::string::npos) {
    return Fail("invalid skill slug " + format::Quote(slug) + ": it must name a single directory");
  }
  return {};
}

std::string SkillEntryPath(const std::string& home, const std::string& slug) {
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
    outcome.agent = agent.display_name;
    outcome.link = fs::Join({agent.global_skills_dir, slug});
    if (outcome.link == entry) continue;
    if (auto made = fs::MkdirAll(agent.global_skills_dir, 0755); !made) {
      outcome.directory_error = made.error().text();
    } else {
      // Only a link from an earlier installation is replaced. A real directory
      // or file here belongs to the user; the link then fails with "file exists".
      if (fs::IsSymlink(outcome.link)) (void)fs::Remove(outcome.link);
      if (auto linked = LinkDir(entry, outcome.link); !linked) {
        outcome.link_error = linked.error().text();
      }
    }
    report.links.push_back(std::move(outcome));
  }
  return report;
}

}  // namespace lumora::ventaro

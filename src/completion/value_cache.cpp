#include "completion/value_cache.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "platform/format.hpp"
#include "platform/fs.hpp"

namespace lumora::completion {
namespace {

// A cache file that grew beyond this is ignored rather than read whole.
constexpr std::size_t kMaxFileBytes = 1 << 20;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxNames = 10'000;

std::string fileName(List list) {
  switch (list) {
    case List::kModelIDs:
      return "model-ids";
    case List::kSkillSlugs:
      return "skill-slugs";
    case List::kModelNames:
      return "model-names";
  }
  return "";
}

std::string pathOf(const std::string& dir, const std::string& file) {
  return dir.empty() ? "" : fs::Join({dir, file});
}

std::string pathOf(const std::string& dir, List list) { return pathOf(dir, fileName(list)); }

// Whether `text` is UTF-8 with no C0 or C1 control character, and with no
// space either unless `spaces` allows it.
bool plainText(std::string_view text, bool spaces) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::int32_t rune = format::DecodeRune(text, pos);
    if (rune < 0x20 || (rune == 0x20 && !spaces) || (rune >= 0x7f && rune <= 0x9f)) return false;
  }
  return true;
}

// A name is offered to the shell as it stands, so it holds no white space,
// no C0 or C1 control character and nothing that is not UTF-8.
bool acceptable(std::string_view name) {
  return !name.empty() && name.size() <= kMaxNameBytes && plainText(name, /*spaces=*/false);
}

// A described line: an acceptable name, then a tab and a description of
// printable text (spaces allowed) when there is one.
bool acceptableLine(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return acceptable(line);
  const std::string_view description = line.substr(tab + 1);
  return acceptable(line.substr(0, tab)) && description.size() <= kMaxNameBytes &&
         plainText(description, /*spaces=*/true);
}

bool described(List list) { return list == List::kModelNames; }

// Whether the regular file at `path` (not a link) already holds `text`;
// `current` is what was just read from it, when the caller read it.
bool holds(const std::string& path, const std::string& text, const std::string* current) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) != text.size()) {
    return false;
  }
  if (current != nullptr) return *current == text;
  auto read = fs::ReadRegularFile(path, kMaxFileBytes);
  return read && *read && **read == text;
}

Status storeFile(const std::string& path, const std::set<std::string>& names,
                 const std::string* current = nullptr) {
  if (path.empty()) return Fail("no cache directory: HOME is not set");
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), 0755));
  std::string text;
  std::size_t count = 0;
  for (const auto& name : names) {
    if (++count > kMaxNames) break;
    text += name + "\n";
  }
  // A list that did not change is only marked fresh: most listings repeat
  // what the cache holds, and rewriting it would cost each one a sync.
  if (holds(path, text, current) &&
      ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0) {
    return {};
  }
  return fs::WriteFileAtomic(path, text, 0644);
}

}  // namespace

std::string CacheDir(const std::string& xdg_cache_home, const std::string& home) {
  if (xdg_cache_home.starts_with('/')) return fs::Join({xdg_cache_home, "lumora"});
  return home.empty() ? "" : fs::Join({home, ".cache", "lumora"});
}

namespace {

std::vector<std::string> parseLines(std::string_view text, bool with_descriptions) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size() && names.size() < kMaxNames) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (with_descriptions ? acceptableLine(line) : acceptable(line)) names.emplace(line);
    pos = end + 1;
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> readLines(const std::string& path, bool with_descriptions) {
  if (path.empty()) return {};
  // A cache that is too large, or no regular file (a FIFO, a device), is
  // ignored rather than read.
  auto text = fs::ReadRegularFile(path, kMaxFileBytes);
  if (!text || !*text) return {};
  return parseLines(**text, with_descriptions);
}

bool staleFile(const std::string& path, std::chrono::seconds max_age) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return true;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
  return std::chrono::system_clock::now() - modified > max_age;
}

// Runs `refresh` in a child when the file is missing or a day old: a server
// that never answers then costs the shell no more than the budget, as the
// child is simply stopped.
void refreshWithin(const std::string& path, const std::function<void()>& refresh,
                   std::chrono::milliseconds budget) {
  if (!refresh || path.empty() || !staleFile(path, std::chrono::hours(24))) return;
  const pid_t child = ::fork();
  if (child == 0) {
    refresh();
    ::_exit(0);
  }
  if (child < 0) return;
  const auto deadline = std::chrono::steady_clock::now() + budget;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
}

std::string paramsFile(const std::string& dir, const std::string& model_id) {
  if (!acceptable(model_id) || model_id.find('/') != std::string::npos ||
      model_id.starts_with('.')) {
    return "";
  }
  // Named for what its lines hold: the names --param takes.
  return pathOf(dir, fs::Join({"param-names", model_id}));
}

}  // namespace

std::vector<std::string> Cached(const std::string& dir, List list) {
  return readLines(pathOf(dir, list), described(list));
}

std::vector<std::string> ParseNames(std::string_view text) {
  return parseLines(text, /*with_descriptions=*/false);
}

Status Remember(const std::string& dir, List list, const std::vector<std::string>& names) {
  // Read once: the names to keep, and what the file holds before the store.
  const std::string path = pathOf(dir, list);
  auto text = path.empty() ? Result<std::optional<std::string>>(std::nullopt)
                           : fs::ReadRegularFile(path, kMaxFileBytes);
  const std::string* current = text && *text ? &**text : nullptr;
  std::set<std::string> merged;
  if (current != nullptr) {
    const std::vector<std::string> old = parseLines(*current, described(list));
    merged.insert(old.begin(), old.end());
  }
  for (const auto& name : names) {
    if (described(list) ? acceptableLine(name) : acceptable(name)) merged.insert(name);
  }
  return storeFile(path, merged, current);
}

Status Replace(const std::string& dir, List list, const std::vector<std::string>& names) {
  std::set<std::string> fresh;
  for (const auto& name : names) {
    if (described(list) ? acceptableLine(name) : acceptable(name)) fresh.insert(name);
  }
  return storeFile(pathOf(dir, list), fresh);
}

bool Stale(const std::string& dir, List list, std::chrono::seconds max_age) {
  return staleFile(pathOf(dir, list), max_age);
}

std::vector<std::string> Offer(const std::string& dir, List list,
                               const std::function<void()>& refresh,
                               std::chrono::milliseconds budget) {
  refreshWithin(pathOf(dir, list), refresh, budget);
  return Cached(dir, list);
}

Status ReplaceModelParams(const std::string& dir, const std::string& model_id,
                          const std::vector<std::string>& lines) {
  const std::string path = paramsFile(dir, model_id);
  if (path.empty()) return Fail("no cache file for model " + model_id);
  std::set<std::string> fresh;
  for (const auto& line : lines) {
    if (acceptableLine(line)) fresh.insert(line);
  }
  return storeFile(path, fresh);
}

std::vector<std::string> OfferModelParams(const std::string& dir, const std::string& model_id,
                                          const std::function<void()>& refresh,
                                          std::chrono::milliseconds budget) {
  const std::string path = paramsFile(dir, model_id);
  refreshWithin(path, refresh, budget);
  return readLines(path, true);
}

}  // namespace lumora::completion

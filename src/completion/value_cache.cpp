#include "completion/value_cache.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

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

bool acceptable(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// A described line: an acceptable name, then a tab and a description of
// printable text (spaces allowed) when there is one.
bool acceptableLine(std::string_view line) {
  const std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return acceptable(line);
  const std::string_view description = line.substr(tab + 1);
  return acceptable(line.substr(0, tab)) && description.size() <= kMaxNameBytes &&
         std::none_of(description.begin(), description.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u < 0x20 || u == 0x7f;
         });
}

bool described(List list) { return list == List::kModelNames; }

Status storeFile(const std::string& path, const std::set<std::string>& names) {
  if (path.empty()) return Fail("no cache directory: HOME is not set");
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), 0755));
  std::string text;
  std::size_t count = 0;
  for (const auto& name : names) {
    if (++count > kMaxNames) break;
    text += name + "\n";
  }
  return fs::WriteFileAtomic(path, text, 0644);
}

Status store(const std::string& dir, List list, const std::set<std::string>& names) {
  return storeFile(pathOf(dir, list), names);
}

}  // namespace

std::string CacheDir(const std::string& xdg_cache_home, const std::string& home) {
  if (xdg_cache_home.starts_with('/')) return fs::Join({xdg_cache_home, "lumora"});
  return home.empty() ? "" : fs::Join({home, ".cache", "lumora"});
}

namespace {

std::vector<std::string> readLines(const std::string& path, bool with_descriptions) {
  if (path.empty()) return {};
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
    return {};
  }
  auto text = fs::ReadFileIfExists(path);
  if (!text || !*text) return {};
  std::set<std::string> names;
  std::istringstream lines(**text);
  for (std::string line; std::getline(lines, line) && names.size() < kMaxNames;) {
    if (with_descriptions ? acceptableLine(line) : acceptable(line)) names.insert(line);
  }
  return {names.begin(), names.end()};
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
  return pathOf(dir, fs::Join({"params", model_id}));
}

}  // namespace

std::vector<std::string> Cached(const std::string& dir, List list) {
  return readLines(pathOf(dir, list), described(list));
}

Status Remember(const std::string& dir, List list, const std::vector<std::string>& names) {
  const std::vector<std::string> old = Cached(dir, list);
  std::set<std::string> merged(old.begin(), old.end());
  for (const auto& name : names) {
    if (described(list) ? acceptableLine(name) : acceptable(name)) merged.insert(name);
  }
  return store(dir, list, merged);
}

Status Replace(const std::string& dir, List list, const std::vector<std::string>& names) {
  std::set<std::string> fresh;
  for (const auto& name : names) {
    if (described(list) ? acceptableLine(name) : acceptable(name)) fresh.insert(name);
  }
  return store(dir, list, fresh);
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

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

std::string fileName(List list) { return list == List::kModelIDs ? "model-ids" : "skill-slugs"; }

std::string pathOf(const std::string& dir, List list) {
  return dir.empty() ? "" : fs::Join({dir, fileName(list)});
}

bool acceptable(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

Status store(const std::string& dir, List list, const std::set<std::string>& names) {
  const std::string path = pathOf(dir, list);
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

}  // namespace

std::string CacheDir(const std::string& xdg_cache_home, const std::string& home) {
  if (xdg_cache_home.starts_with('/')) return fs::Join({xdg_cache_home, "lumora"});
  return home.empty() ? "" : fs::Join({home, ".cache", "lumora"});
}

std::vector<std::string> Cached(const std::string& dir, List list) {
  const std::string path = pathOf(dir, list);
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
    if (acceptable(line)) names.insert(line);
  }
  return {names.begin(), names.end()};
}

Status Remember(const std::string& dir, List list, const std::vector<std::string>& names) {
  const std::vector<std::string> old = Cached(dir, list);
  std::set<std::string> merged(old.begin(), old.end());
  for (const auto& name : names) {
    if (acceptable(name)) merged.insert(name);
  }
  return store(dir, list, merged);
}

Status Replace(const std::string& dir, List list, const std::vector<std::string>& names) {
  std::set<std::string> fresh;
  for (const auto& name : names) {
    if (acceptable(name)) fresh.insert(name);
  }
  return store(dir, list, fresh);
}

bool Stale(const std::string& dir, List list, std::chrono::seconds max_age) {
  const std::string path = pathOf(dir, list);
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return true;
  const auto modified = std::chrono::system_clock::from_time_t(info.st_mtime);
  return std::chrono::system_clock::now() - modified > max_age;
}

std::vector<std::string> Offer(const std::string& dir, List list,
                               const std::function<void()>& refresh,
                               std::chrono::milliseconds budget) {
  if (refresh && Stale(dir, list, std::chrono::hours(24)) && !dir.empty()) {
    // The refresh runs in a child so that a server that never answers costs
    // the shell no more than the budget: the child is then simply stopped.
    const pid_t child = ::fork();
    if (child == 0) {
      refresh();
      ::_exit(0);
    }
    if (child > 0) {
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
  }
  return Cached(dir, list);
}

}  // namespace lumora::completion

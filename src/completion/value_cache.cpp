#include "completion/value_cache.hpp"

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

std::string fileName(List list) { return list == List::kModelIDs ? "model-ids" : "skill-slugs"; }

std::string pathOf(const std::string& dir, List list) {
  return dir.empty() ? "" : fs::Join({dir, fileName(list)});
}

// A name is offered to the shell as it stands, so it holds no white space,
// no C0 or C1 control character and nothing that is not UTF-8.
bool acceptable(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (std::size_t pos = 0; pos < name.size();) {
    const std::int32_t rune = format::DecodeRune(name, pos);
    if (rune <= 0x20 || (rune >= 0x7f && rune <= 0x9f)) return false;
  }
  return true;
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
  // A cache that is too large, or no regular file (a FIFO, a device), is
  // ignored rather than read.
  auto text = fs::ReadRegularFile(path, kMaxFileBytes);
  if (!text || !*text) return {};
  return ParseNames(**text);
}

std::vector<std::string> ParseNames(std::string_view text) {
  std::set<std::string> names;
  std::size_t pos = 0;
  while (pos < text.size() && names.size() < kMaxNames) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (acceptable(line)) names.emplace(line);
    pos = end + 1;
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

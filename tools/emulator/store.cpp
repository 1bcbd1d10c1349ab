/*
 * Keeps credentials and tasks in memory behind one mutex and persists them as a snapshot plus an
 * append-only change log. Open creates the directory tree and runs load. load reads the snapshot,
 * replays the log over it through applyChange, compacts both into a new snapshot, and only then
 * opens the log for appending. After that, each mutator changes the maps and appends the same
 * change as one JSON line under mu_, so the log order matches the order of the changes in memory.
 */
#include "emulator/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

#include "emulator/crypto.hpp"

namespace lumora::emulator {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFile = "state.json";
constexpr const char* kLogFile = "state.log";

// The whole content of a file; empty when there is no such file.
std::optional<std::string> readWhole(const fs::path& path) {
  // A file that cannot be opened gives nullopt; an existing empty file gives an empty string.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Loops because write may take only part of the text. An interrupted call is retried, while an
// error or a zero-byte write fails the whole call.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Replaces `path` with `text` through a synced temporary file beside it.
std::expected<void, std::string> writeAtomic(const fs::path& path, std::string_view text) {
  // The temporary sits beside the target so rename swaps it in one step, and readers see either
  // the old file or the complete new one.
  const fs::path tmp = path.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + tmp.string() + ": " + std::strerror(errno));
  const bool written = writeAll(fd, text) && ::fsync(fd) == 0;
  // errno is saved before close, which may overwrite it. A failed write or fsync thus reports its
  // own cause, while a failed rename reports the rename's errno.
  const int saved = errno;
  ::close(fd);
  if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
    const int cause = written ? errno : saved;
    ::unlink(tmp.c_str());
    return std::unexpected("cannot write " + path.string() + ": " + std::strerror(cause));
  }
  return {};
}

nlohmann::json digestMap(const std::map<std::string, std::string>& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [digest, user] : m) out[digest] = user;
  return out;
}

// Merges into out without clearing it. A null value, which load passes for a missing member,
// counts as empty; any other non-object, or a non-string user, rejects the snapshot.
bool readDigestMap(const nlohmann::json& j, std::map<std::string, std::string>& out) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  for (const auto& [digest, user] : j.items()) {
    if (!user.is_string()) return false;
    out[digest] = user.get<std::string>();
  }
  return true;
}

nlohmann::json taskToJson(const Task& t) {
  return {{"id", t.id},
          {"model", t.model},
          {"owner", t.owner},
          {"created_ms", t.created_ms},
          {"duration_ms", t.duration_ms},
          {"params", t.params},
          {"failure", t.failure}};
}

// All six scalar members must be present with the exact type: strings for id, model, owner and
// failure, integers for both times. A missing or non-object params is ignored, leaving the empty
// object.
std::optional<Task> taskFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  Task t;
  const auto text = [&](const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  const auto number = [&](const char* key, std::int64_t& out) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  if (!text("id", t.id) || !text("model", t.model) || !text("owner", t.owner) ||
      !text("failure", t.failure) || !number("created_ms", t.created_ms) ||
      !number("duration_ms", t.duration_ms)) {
    return std::nullopt;
  }
  if (const auto it = j.find("params"); it != j.end() && it->is_object()) t.params = *it;
  return t;
}

}  // namespace

const User& DemoUser() {
  // Built once on first use; UserForAccessToken resolves every token it accepts to this user.
  static const User user{"usr_demo", "demo@example.com", "demo", "Demo User", "member"};
  return user;
}

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::expected<std::unique_ptr<Store>, std::string> Store::Open(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected("cannot create state directory " + dir.string() + ": " + ec.message());
  for (const fs::path& sub : {dir / "outputs", dir / "assets"}) {
    fs::create_directories(sub, ec);
    if (ec) return std::unexpected("cannot create " + sub.string() + ": " + ec.message());
  }
  ::chmod(dir.c_str(), 0700);
  // The constructor is private, so make_unique cannot reach it; a Store whose load fails is
  // destroyed here and never returned.
  std::unique_ptr<Store> store(new Store(dir));
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  return store;
}

Store::~Store() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

std::expected<void, std::string> Store::load() {
  const std::string bad_snapshot =
      "state file " + (dir_ / kStateFile).string() + " is not a valid emulator state";
  // A missing snapshot means empty maps, not an error.
  if (const auto text = readWhole(dir_ / kStateFile)) {
    const auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::unexpected(bad_snapshot);
    if (!readDigestMap(j.value("sessions", nlohmann::json()), sessions_) ||
        !readDigestMap(j.value("refresh_tokens", nlohmann::json()), refresh_) ||
        !readDigestMap(j.value("api_keys", nlohmann::json()), api_keys_)) {
      return std::unexpected(bad_snapshot);
    }
    const auto tasks = j.value("tasks", nlohmann::json::array());
    if (!tasks.is_array()) return std::unexpected(bad_snapshot);
    for (const auto& item : tasks) {
      auto task = taskFromJson(item);
      if (!task) return std::unexpected(bad_snapshot);
      tasks_[task->id] = *task;
    }
  }

  const auto log = readWhole(dir_ / kLogFile);
  // Compaction runs only when the log has content, so a clean start does not rewrite the snapshot.
  const bool replayed = log && !log->empty();
  if (replayed) {
    std::size_t at = 0;
    std::size_t line_number = 0;
    // Lines apply in file order, so a later line for the same task ID or digest replaces the
    // earlier value.
    while (at < log->size()) {
      const std::size_t newline = log->find('\n', at);
      const bool complete = newline != std::string::npos;
      const std::string_view line =
          std::string_view(*log).substr(at, complete ? newline - at : std::string_view::npos);
      at = complete ? newline + 1 : log->size();
      ++line_number;
      const auto change = nlohmann::json::parse(line, nullptr, false);
      if (!change.is_discarded() && applyChange(change)) continue;
      // A last line without its newline was cut off by a crash mid-append;
      // the change it held was never answered for, so it is dropped.
      if (!complete) break;
      return std::unexpected("state log " + (dir_ / kLogFile).string() + " line " +
                             std::to_string(line_number) + " is not a valid emulator change");
    }
    // Replay changed the maps, so they are written out and the log emptied before appending
    // resumes; a failure here fails Open.
    if (auto done = compact(); !done) return done;
  }
  // Opened only after compaction, with O_APPEND so each write lands at the end; it stays open
  // until the destructor.
  log_fd_ = ::open((dir_ / kLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd_ < 0) {
    return std::unexpected("cannot open " + (dir_ / kLogFile).string() + ": " +
                           std::strerror(errno));
  }
  return {};
}

bool Store::applyChange(const nlohmann::json& change) {
  // A change holds exactly one member, "task" or "credentials"; anything else, both included, is
  // refused.
  if (!change.is_object() || change.size() != 1) return false;
  if (const auto it = change.find("task"); it != change.end()) {
    auto task = taskFromJson(*it);
    if (!task) return false;
    tasks_[task->id] = std::move(*task);
    return true;
  }
  const auto it = change.find("credentials");
  if (it == change.end() || !it->is_object()) return false;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto member = it->find(key);
    if (member == it->end() || !member->is_string()) return std::nullopt;
    return member->get<std::string>();
  };
  const auto user = text("user");
  const auto session = text("session");
  const auto refresh = text("refresh_token");
  const auto api_key = text("api_key");
  // All four strings are checked before any map changes, so a partial credentials change alters
  // nothing.
  if (!user || !session || !refresh || !api_key) return false;
  sessions_[*session] = *user;
  refresh_[*refresh] = *user;
  api_keys_[*api_key] = *user;
  return true;
}

std::expected<void, std::string> Store::compact() {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& [id, task] : tasks_) tasks.push_back(taskToJson(task));
  const nlohmann::json j = {{"sessions", digestMap(sessions_)},
                            {"refresh_tokens", digestMap(refresh_)},
                            {"api_keys", digestMap(api_keys_)},
                            {"tasks", tasks}};
  // The snapshot replaces the old one whole before the log is emptied, so a
  // crash in between leaves a log whose replay changes nothing.
  if (auto written = writeAtomic(dir_ / kStateFile, j.dump(2) + "\n"); !written) return written;
  // No O_CREAT is needed: compact runs only after a non-empty log was read, so the file exists.
  const int fd = ::open((dir_ / kLogFile).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot empty " + (dir_ / kLogFile).string() + ": " +
                           std::strerror(errno));
  }
  ::close(fd);
  return {};
}

// A failed write is only reported on stderr; the change stays applied in memory.
void Store::appendLocked(const nlohmann::json& change) {
  // One write of the whole line: O_APPEND keeps lines whole, and a crash can
  // only cut off the last one, which the next start drops.
  if (!writeAll(log_fd_, change.dump() + "\n")) std::perror("lumora-emulator: cannot write state");
}

Credentials Store::Issue(const User& user) {
  // The plaintext tokens exist only in the returned value; the maps and the log receive only their
  // SHA-256 digests.
  Credentials c{"lat_" + RandomHex(24), "lrt_" + RandomHex(24), "lk_" + RandomHex(24)};
  const nlohmann::json change = {{"credentials",
                                  {{"user", user.id},
                                   {"session", Sha256Hex(c.access_token)},
                                   {"refresh_token", Sha256Hex(c.refresh_token)},
                                   {"api_key", Sha256Hex(c.api_key)}}}};
  // Apply and append share one lock so no other change slips between them and replay follows the
  // same order.
  std::lock_guard lock(mu_);
  applyChange(change);
  appendLocked(change);
  return c;
}

std::optional<User> Store::UserForAccessToken(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(Sha256Hex(token));
  // A known token recorded for any user other than the demo user is still refused.
  if (it == sessions_.end() || it->second != DemoUser().id) return std::nullopt;
  return DemoUser();
}

std::optional<std::string> Store::OwnerOfApiKey(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  // Hashed before locking to keep the critical section short; the digest returned is the owner
  // identity stored in Task::owner.
  const std::string digest = Sha256Hex(key);
  std::lock_guard lock(mu_);
  if (!api_keys_.contains(digest)) return std::nullopt;
  return digest;
}

void Store::AddTask(const Task& task) {
  std::lock_guard lock(mu_);
  // Replaces any task with the same ID, just as replaying its log line does.
  tasks_[task.id] = task;
  appendLocked({{"task", taskToJson(task)}});
}

std::optional<Task> Store::FindTask(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumora::emulator

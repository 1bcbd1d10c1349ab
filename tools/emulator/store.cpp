#include "emulator/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "emulator/crypto.hpp"

namespace lumora::emulator {
namespace fs = std::filesystem;

namespace {

constexpr const char* kStateFile = "state.json";

nlohmann::json digestMap(const std::map<std::string, std::string>& m) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [digest, user] : m) out[digest] = user;
  return out;
}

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
  std::unique_ptr<Store> store(new Store(dir));
  if (auto loaded = store->load(); !loaded) return std::unexpected(loaded.error());
  return store;
}

std::expected<void, std::string> Store::load() {
  const fs::path path = dir_ / kStateFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};  // a fresh directory
  std::stringstream buf;
  buf << in.rdbuf();
  const auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  const std::string bad = "state file " + path.string() + " is not a valid emulator state";
  if (j.is_discarded() || !j.is_object()) return std::unexpected(bad);
  if (!readDigestMap(j.value("sessions", nlohmann::json()), sessions_) ||
      !readDigestMap(j.value("refresh_tokens", nlohmann::json()), refresh_) ||
      !readDigestMap(j.value("api_keys", nlohmann::json()), api_keys_)) {
    return std::unexpected(bad);
  }
  const auto tasks = j.value("tasks", nlohmann::json::array());
  if (!tasks.is_array()) return std::unexpected(bad);
  for (const auto& item : tasks) {
    auto task = taskFromJson(item);
    if (!task) return std::unexpected(bad);
    tasks_[task->id] = *task;
  }
  return {};
}

void Store::saveLocked() const {
  nlohmann::json tasks = nlohmann::json::array();
  for (const auto& [id, task] : tasks_) tasks.push_back(taskToJson(task));
  const nlohmann::json j = {{"sessions", digestMap(sessions_)},
                            {"refresh_tokens", digestMap(refresh_)},
                            {"api_keys", digestMap(api_keys_)},
                            {"tasks", tasks}};
  const std::string text = j.dump(2) + "\n";
  // Written beside the old file and renamed over it, so a crash never leaves
  // half a file behind.
  const fs::path tmp = dir_ / (std::string(kStateFile) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("lumora-emulator: cannot write state");
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (done != text.size() || std::rename(tmp.c_str(), (dir_ / kStateFile).c_str()) != 0) {
    std::perror("lumora-emulator: cannot write state");
  }
}

Credentials Store::Issue(const User& user) {
  Credentials c{"lat_" + RandomHex(24), "lrt_" + RandomHex(24), "lk_" + RandomHex(24)};
  std::lock_guard lock(mu_);
  sessions_[Sha256Hex(c.access_token)] = user.id;
  refresh_[Sha256Hex(c.refresh_token)] = user.id;
  api_keys_[Sha256Hex(c.api_key)] = user.id;
  saveLocked();
  return c;
}

std::optional<User> Store::UserForAccessToken(const std::string& token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(Sha256Hex(token));
  if (it == sessions_.end() || it->second != DemoUser().id) return std::nullopt;
  return DemoUser();
}

std::optional<std::string> Store::OwnerOfApiKey(const std::string& key) const {
  if (key.empty()) return std::nullopt;
  const std::string digest = Sha256Hex(key);
  std::lock_guard lock(mu_);
  if (!api_keys_.contains(digest)) return std::nullopt;
  return digest;
}

void Store::AddTask(const Task& task) {
  std::lock_guard lock(mu_);
  tasks_[task.id] = task;
  saveLocked();
}

std::optional<Task> Store::FindTask(const std::string& id) const {
  std::lock_guard lock(mu_);
  const auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace lumora::emulator

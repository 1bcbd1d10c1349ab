#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lumora::emulator {

// The account that every login signs in as.
struct User {
  std::string id;
  std::string email;
  std::string account;
  std::string name;
  std::string role;
};
const User& DemoUser();

// One generation task as the task API keeps it.
struct Task {
  std::string id;
  std::string model;  // backend model ID
  std::string owner;  // SHA-256 of the API key that created it
  std::int64_t created_ms = 0;
  std::int64_t duration_ms = 0;
  nlohmann::json params = nlohmann::json::object();
  std::string failure;  // when not empty the task ends failed with this message
};

// Tokens handed out by a login.
struct Credentials {
  std::string access_token;
  std::string refresh_token;
  std::string api_key;
};

// What outlives a request: issued credentials, tasks, and the directories for
// generated files and uploads. Kept in memory and written to the state
// directory, so a restarted emulator with the same directory still knows its
// keys and tasks: each change is one line appended to state.log, and opening
// folds that log into the snapshot state.json. A change costs the same however
// many tasks there are. Credentials are kept only as SHA-256 digests, so the
// files grant nothing to whoever reads them. Safe for concurrent use.
class Store {
 public:
  // Opens (creating with mode 0700 when missing) the state directory, reads
  // its state.json and state.log if there are any, and folds the log into a
  // fresh state.json. Fails with a message when the directory cannot be made,
  // a file is not a valid state or the snapshot cannot be written.
  static std::expected<std::unique_ptr<Store>, std::string> Open(const std::filesystem::path& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // New random tokens for `user`, remembered from now on.
  Credentials Issue(const User& user);

  // The user of an access token; empty for unknown tokens.
  std::optional<User> UserForAccessToken(const std::string& token) const;

  // The owner identity of an API key (its digest); empty for unknown keys.
  std::optional<std::string> OwnerOfApiKey(const std::string& key) const;

  void AddTask(const Task& task);
  std::optional<Task> FindTask(const std::string& id) const;

  const std::filesystem::path& dir() const { return dir_; }
  // Where task outputs and uploaded assets are written.
  std::filesystem::path OutputsDir() const { return dir_ / "outputs"; }
  std::filesystem::path AssetsDir() const { return dir_ / "assets"; }

 private:
  explicit Store(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::expected<void, std::string> load();
  // Applies one line of the log; false when it is not a change this store wrote.
  bool applyChange(const nlohmann::json& change);
  // Writes the whole state to state.json and empties the log.
  std::expected<void, std::string> compact();
  // Appends one change to the log; the caller holds mu_.
  void appendLocked(const nlohmann::json& change);

  std::filesystem::path dir_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> sessions_;  // token digest -> user id
  std::map<std::string, std::string> refresh_;   // token digest -> user id
  std::map<std::string, std::string> api_keys_;  // key digest -> user id
  std::map<std::string, Task> tasks_;
  int log_fd_ = -1;  // state.log, open for appending
};

// Milliseconds since the Unix epoch.
std::int64_t NowMillis();

}  // namespace lumora::emulator

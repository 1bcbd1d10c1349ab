#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "emulator/http_util.hpp"
#include "emulator/model_catalog.hpp"
#include "emulator/store.hpp"

namespace lumora::emulator {

// The generation task API: tasks are created at a model's endpoint, progress
// over `task_seconds`, and then complete with generated files that the
// emulator serves below /files/, or fail when their prompt asks for it.
class TaskService {
 public:
  struct Options {
    double task_seconds = 10;
    int rate_limit = 0;  // creations per minute per key; 0 for none
    double fail_share = 0;
    // The image service's count of generations in progress at once.
    std::function<int()> images_at_once;
    // Backend IDs of the models whose completed tasks carry no usage.
    std::set<std::string> unknown_cost;
    // The first this many creations create the task and then have their
    // connection dropped without an answer, through `drop_connection`.
    std::int64_t drop_after_create = 0;
    std::function<void(const httplib::Request&)> drop_connection;
  };

  TaskService(Store& store, const Options& options) : store_(store), options_(options) {}

  void Register(Router& router);

 private:
  void create(const httplib::Request& req, httplib::Response& res, const std::string& model_id);
  void lookup(const httplib::Request& req, httplib::Response& res, const std::string& model_id,
              const std::string& task_id, const std::string& address);
  void serveFile(const httplib::Request& req, httplib::Response& res);

  // The task record as clients read it, at this moment.
  nlohmann::json record(const Task& task, const std::string& address);
  // Writes the task's output file once; returns its name, empty on failure.
  std::string ensureOutput(const Task& task, const ModelEntry& model);

  // Takes one creation from the key's allowance; 0 when allowed, else the
  // seconds to wait.
  int rateLimitWait(const std::string& owner);
  // Counts a created task; whether it is one of the failing share.
  bool nextFails();
  // Whether the answer to this creation is to be dropped; counts the drops.
  bool nextDropped();
  // GET /emulator/counts: tasks created, creations refused for the rate, the
  // answers to creations dropped, and the most image generations in progress
  // at once.
  void counts(httplib::Response& res);

  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point at;
  };

  Store& store_;
  Options options_;
  std::mutex files_mu_;
  std::mutex counts_mu_;
  std::map<std::string, Bucket> buckets_;
  std::int64_t created_ = 0;
  std::int64_t rate_limited_ = 0;
  std::int64_t dropped_ = 0;
};

}  // namespace lumora::emulator

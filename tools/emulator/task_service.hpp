#pragma once

#include <mutex>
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
  TaskService(Store& store, double task_seconds) : store_(store), task_seconds_(task_seconds) {}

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

  Store& store_;
  double task_seconds_;
  std::mutex files_mu_;
};

}  // namespace lumora::emulator

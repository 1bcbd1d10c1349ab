#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumora::emulator {

// httplib gives each connection a worker for as long as it stays open, kept
// alive or not. This pool starts a worker whenever a connection finds none
// idle, up to `most`, so a quiet emulator holds a few threads and a busy one
// carries as many connections as its clients open at once.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(std::size_t most) : most_(most) {}
  ~WorkerPool() override;

  void enqueue(std::function<void()> job) override;
  // Runs the jobs still queued, then ends every worker.
  void shutdown() override;

 private:
  void work();

  const std::size_t most_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace lumora::emulator

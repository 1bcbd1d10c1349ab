#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace lumora::emulator {

struct EmulatorOptions {
  int port = 0;  // 0: the system picks a free port
  std::filesystem::path state_dir;
  bool auto_approve = false;
  double task_seconds = 10;
  bool quiet = false;  // no request log on standard error
  // A busy service: task creations per minute per API key (0: no limit;
  // beyond it 429 with Retry-After), the share of tasks that fail (0 to 1),
  // and a delay before every answer.
  int rate_limit = 0;
  double fail_share = 0;
  int latency_ms = 0;
  double image_seconds = 0;  // how long a picture takes to generate
  // Models (any ID the catalogue knows) whose completed tasks carry no usage.
  std::vector<std::string> unknown_cost;
  // The first N task creations create the task and then drop the connection
  // without an answer.
  std::int64_t drop_after_create = 0;
};

// All five services on one loopback port.
class Emulator {
 public:
  // Opens the state directory and binds 127.0.0.1; fails with a message
  // (also for an unknown model among `unknown_cost`).
  static std::expected<std::unique_ptr<Emulator>, std::string> Create(
      const EmulatorOptions& options);
  ~Emulator();

  // "http://127.0.0.1:PORT"
  const std::string& address() const;

  // Serves until Stop is called; returns false when serving failed.
  bool Run();
  // Safe to call from any thread, also before Run.
  void Stop();

 private:
  struct Impl;
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::emulator

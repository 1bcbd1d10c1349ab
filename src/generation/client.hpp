#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "generation/params.hpp"
#include "generation/task.hpp"
#include "platform/result.hpp"

// The client of the generation task API: create a task, poll it, look it up.
namespace lumora::generation {

// The clock and sleep of the polling loop, so that tests need not wait in real time.
class PollClock {
 public:
  virtual ~PollClock() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

// The steady clock and a real sleep.
PollClock& SystemPollClock();

// Receives the `progress` of each task record that was read successfully.
using ProgressCallback = std::function<void(double)>;

// What polling ended with: the final record, an error, or both for a failed task.
struct PollOutcome {
  std::optional<TaskStatus> task;
  std::optional<Error> error;
};

// A task API client bound to one API key.
class Client {
 public:
  explicit Client(std::string api_key) : api_key_(std::move(api_key)) {}

  // Creates a task at `endpoint`; fails with the writer's, the transport's or the service's error.
  Result<TaskStatus> Submit(const std::string& endpoint, const std::string& model,
                            const Params& params) const;

  // Polls the task every `interval` until it completes or fails, or until
  // `timeout` passes ("timed out after ..."); failed polls are skipped.
  PollOutcome PollTask(const std::string& endpoint, const std::string& task_id,
                       std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                       const ProgressCallback& progress, PollClock& clock) const;

  // Fetches one task from the generation API's lookup URL, or returns the failure.
  Result<TaskStatus> GetTask(const std::string& task_id) const;

  // Polls an existing task at the lookup URL, like PollTask; an error and no
  // record when the lookup URL cannot be formed.
  PollOutcome WaitTask(const std::string& task_id, std::chrono::nanoseconds interval,
                       std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                       PollClock& clock) const;

 private:
  Result<std::string> lookupURL(const std::string& task_id) const;
  PollOutcome pollURL(const std::string& poll_url, std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                      PollClock& clock) const;
  Status doRequest(const std::string& method, const std::string& url, const std::string& body,
                   TaskStatus& task) const;

  std::string api_key_;
};

// A client for `api_key`.
Client NewClient(const std::string& api_key);

// Creates a task with a fresh client; see Client::Submit.
Result<TaskStatus> Submit(const std::string& api_key, const std::string& endpoint,
                          const std::string& model, const Params& params);

// Polls a task with a fresh client; see Client::PollTask.
PollOutcome PollTask(const std::string& api_key, const std::string& endpoint,
                     const std::string& task_id, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                     PollClock& clock = SystemPollClock());

// Looks a task up with a fresh client; see Client::GetTask.
Result<TaskStatus> GetTask(const std::string& api_key, const std::string& task_id);

// The polling URL of a task created at `endpoint`.
std::string taskEndpointFrom(const std::string& endpoint, const std::string& task_id);

// A whole number of seconds as a duration, saturated at the longest one.
std::chrono::nanoseconds durationFromSeconds(std::int64_t seconds);

// A duration as hours, minutes and seconds with unit letters (10m0s, 1.5s, 250ms).
std::string durationText(std::chrono::nanoseconds duration);

}  // namespace lumora::generation

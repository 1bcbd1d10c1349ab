#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "generation/params.hpp"
#include "generation/task.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// The client of the generation task API: create a task, poll it, look it up.
namespace lumora::generation {

// Receives the `progress` of each task record that was read successfully.
using ProgressCallback = std::function<void(double)>;

// What polling ended with: the final record, an error, or both for a failed task.
struct PollOutcome {
  std::optional<TaskStatus> task;
  std::optional<Error> error;
};

// How a submission ended: exactly one of these.
enum class Submission {
  kCreated,  // the service gave the task's ID
  kNotSent,  // the request never left the client: nothing was created
  kRefused,  // 429, or 503 with Retry-After: the service took nothing
  kFailed,   // the service answered with an error: it made nothing
  kUnknown,  // sent, and no readable answer: the task may exist
};

struct SubmitOutcome {
  Submission kind = Submission::kUnknown;
  TaskStatus task;             // kCreated: the record the service answered
  std::optional<Error> error;  // the others: why
};

// A task API client bound to one API key.
class Client {
 public:
  // A client that sends its requests through `session`, with the lookup
  // address, the managed-runtime routing and headers from `environment`; both
  // must outlive it.
  Client(std::string api_key, http::Session& session, const env::Environment& environment)
      : api_key_(std::move(api_key)), session_(&session), environment_(&environment) {}
  Client(std::string, http::Session&, const env::Environment&&) = delete;  // kept by reference

  // Creates a task at `endpoint`; fails with the writer's, the transport's or the service's error.
  Result<TaskStatus> Submit(const std::string& endpoint, const std::string& model,
                            const Params& params) const;

  // Sends one submission, at most once, and says how it ended (see
  // ReadSubmission); a request that cannot be formed is kNotSent.
  SubmitOutcome SubmitOnce(const std::string& endpoint, const std::string& model,
                           const Params& params) const;

  // What a submission's answer means; `sent` tells whether the request left
  // the client (http::Request::on_send ran).
  static SubmitOutcome ReadSubmission(Result<http::Response> answer, bool sent);

  // Polls the task every `interval` until it completes or fails, or until
  // `timeout` passes ("timed out after ..."). No poll request or sleep runs
  // past the deadline. Failed polls are retried and told to `report`.
  PollOutcome PollTask(const std::string& endpoint, const std::string& task_id,
                       std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                       const ProgressCallback& progress, timing::Clock& clock,
                       const timing::PollReport& report = {}) const;

  // The pieces of Submit and of one poll, for callers that drive many
  // requests at once on the session: the requests, and the readers of their
  // answers (a transport failure, an error status, or the task record).
  Result<http::Request> SubmitRequest(const std::string& endpoint, const std::string& model,
                                      const Params& params) const;
  http::Request PollRequest(const std::string& poll_url, long timeout_ms) const;
  static Result<TaskStatus> ReadCreated(Result<http::Response> answer);
  static Status ReadAnswer(Result<http::Response> answer, TaskStatus& task);

  // Fetches one task from the generation API's lookup URL, or returns the failure.
  Result<TaskStatus> GetTask(const std::string& task_id) const;

  // GetTask's request, for callers that look many tasks up at once; read its
  // answer with ReadAnswer. Fails when the lookup URL cannot be formed.
  Result<http::Request> LookupRequest(const std::string& task_id) const;

  // Whether tasks can be looked up by ID at all: fails as GetTask would when
  // the generation API's address is not known.
  Status CanLookUp() const;

  // Polls an existing task at the lookup URL, like PollTask; an error and no
  // record when the lookup URL cannot be formed.
  PollOutcome WaitTask(const std::string& task_id, std::chrono::nanoseconds interval,
                       std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                       timing::Clock& clock, const timing::PollReport& report = {}) const;

 private:
  Result<std::string> lookupURL(const std::string& task_id) const;
  PollOutcome pollURL(const std::string& poll_url, std::chrono::nanoseconds interval,
                      std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                      timing::Clock& clock, const timing::PollReport& report) const;

  std::string api_key_;
  http::Session* session_;
  const env::Environment* environment_;
};

// The polling URL of a task created at `endpoint`.
std::string TaskEndpointFrom(const std::string& endpoint, const std::string& task_id);

// The time-out of one request to the generation API.
long RequestTimeoutMs();

// A whole number of seconds as a duration, saturated at the longest one.
std::chrono::nanoseconds DurationFromSeconds(std::int64_t seconds);

}  // namespace lumora::generation

/*
 * Talks to the generation task API. It builds the create and poll requests with the API key and
 * the runtime headers, reads their answers into TaskStatus records, and polls a task until it
 * reaches a final status or the deadline passes. Submit sends and reads in one step. SubmitOnce
 * records through on_send whether the request left, so ReadSubmission can tell a task that surely
 * was not made from one that may exist. Poll URLs come either from the creation endpoint or from
 * the configured generation base URL routed through the proxy.
 */
#include "generation/client.hpp"

#include <algorithm>
#include <utility>

#include "config/proxy.hpp"
#include "platform/format.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::generation {
namespace {

void trimTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// A poll request's time-out: the usual one, cut to the time left before the
// deadline (at least a millisecond, since zero would mean no time-out at all).
long pollTimeoutMs(std::chrono::nanoseconds left) {
  // Rounding up keeps a fraction from vanishing: 2.3 ms left becomes 3, and the clamp then bounds
  // it to 1..RequestTimeoutMs().
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<long>(std::clamp<std::int64_t>(ms, 1, RequestTimeoutMs()));
}

}  // namespace

long RequestTimeoutMs() { return service::ProfileOf(service::Id::kGeneration).timeout_ms; }

std::chrono::nanoseconds DurationFromSeconds(std::int64_t seconds) {
  using std::chrono::nanoseconds;
  // kLimit is the largest whole number of seconds that fits in nanoseconds; inputs beyond it in
  // either direction saturate instead of overflowing the conversion.
  constexpr std::int64_t kLimit = nanoseconds::max().count() / 1'000'000'000;
  if (seconds > kLimit) return nanoseconds::max();
  if (seconds < -kLimit) return nanoseconds::min();
  return std::chrono::seconds(seconds);
}

std::string TaskEndpointFrom(const std::string& endpoint, const std::string& task_id) {
  auto parsed = url::Parse(endpoint);
  // An endpoint that does not parse gets the ID appended as raw, unescaped text.
  if (!parsed) return endpoint + "/task/" + task_id;
  trimTrailingSlashes(parsed->path);
  parsed->path += "/task/" + url::PathSegment(task_id);
  return parsed->String();
}

http::Request Client::PollRequest(const std::string& poll_url, long timeout_ms) const {
  http::Request request = service::NewRequest(service::Id::kGeneration, "GET", poll_url, api_key_,
                                              config::VaskirRuntimeHeaders(*environment_));
  request.timeout_ms = timeout_ms;
  return request;
}

Status Client::ReadAnswer(Result<http::Response> answer, TaskStatus& task) {
  if (!answer) return Fail(std::move(answer).error());
  // Any status below 400 counts as success and its body is parsed. Statuses of 400 and above
  // become an error that StatusError builds, looking at the "message" and "error" keys.
  if (answer->status < 400) return ReadTaskStatus(answer->body, task);
  return Fail(service::StatusError(*answer, {"message", "error"}, /*trim=*/false));
}

Result<TaskStatus> Client::ReadCreated(Result<http::Response> answer) {
  TaskStatus task;
  LUMORA_TRY(ReadAnswer(std::move(answer), task));
  // An ID means the task exists; otherwise the record's error message, if it has one, becomes the
  // failure.
  if (!task.id.empty()) return task;
  if (task.error && !task.error->message.empty()) return Fail(task.error->message);
  return Fail("task creation failed: no id in response");
}

Result<http::Request> Client::SubmitRequest(const std::string& endpoint, const std::string& model,
                                            const Params& params) const {
  // The body is written compactly as {"model": ..., "input": [{"params": {...}}]}.
  json::Writer writer(/*indent=*/false);
  writer.BeginObject();
  writer.Key("model");
  writer.String(model);
  writer.Key("input");
  writer.BeginArray();
  writer.BeginObject();
  writer.Key("params");
  WriteParams(writer, params);
  writer.EndObject();
  writer.EndArray();
  writer.EndObject();
  auto body = std::move(writer).Finish();
  // A writer error is returned before any request is formed, so nothing is sent.
  if (!body) return Fail(std::move(body).error());
  http::Request request = service::NewRequest(service::Id::kGeneration, "POST", endpoint, api_key_,
                                              config::VaskirRuntimeHeaders(*environment_));
  request.body = std::move(*body);
  request.timeout_ms = RequestTimeoutMs();
  return request;
}

Result<TaskStatus> Client::Submit(const std::string& endpoint, const std::string& model,
                                  const Params& params) const {
  auto request = SubmitRequest(endpoint, model, params);
  if (!request) return Fail(std::move(request).error());
  return ReadCreated(session_->Send(*request));
}

SubmitOutcome Client::SubmitOnce(const std::string& endpoint, const std::string& model,
                                const Params& params) const {
  auto request = SubmitRequest(endpoint, model, params);
  if (!request) return {Submission::kNotSent, {}, std::move(request).error()};
  bool sent = false;
  // The lambda captures a local by reference, which stays valid because Send completes before
  // SubmitOnce returns.
  request->on_send = [&sent]() -> Status {
    sent = true;
    return {};
  };
  Result<http::Response> answer = session_->Send(*request);
  return ReadSubmission(std::move(answer), sent);
}

SubmitOutcome Client::ReadSubmission(Result<http::Response> answer, bool sent) {
  if (!answer) {
    // "Not sent" is concluded when on_send never ran or the error itself reports that nothing was
    // sent; any other transport failure after sending leaves the outcome unknown.
    if (!sent || answer.error().NotSent()) {
      return {Submission::kNotSent, {}, std::move(answer).error()};
    }
    return {Submission::kUnknown, {}, std::move(answer).error()};
  }
  // A 429, or a 503 carrying Retry-After, is kRefused; a 503 without Retry-After falls through to
  // the ordinary kFailed below.
  if (answer->status == 429 ||
      (answer->status == 503 && !http::HeaderValue(answer->headers, "Retry-After").empty())) {
    Error refused = service::StatusError(*answer, {"message", "error"}, /*trim=*/false);
    return {Submission::kRefused, {}, std::move(refused)};
  }
  if (answer->status >= 400) {
    return {Submission::kFailed, {}, service::StatusError(*answer, {"message", "error"}, false)};
  }
  TaskStatus task;
  if (auto read = ReadTaskStatus(answer->body, task); !read) {
    // Whether the service made the task is not known: its answer is lost.
    return {Submission::kUnknown, {}, std::move(read).error().SetKind(ErrorKind::kProtocol)};
  }
  if (!task.id.empty()) return {Submission::kCreated, std::move(task), std::nullopt};
  // A readable answer without a task says that none was made.
  if (task.error && !task.error->message.empty()) {
    return {Submission::kFailed, {}, Error(task.error->message)};
  }
  return {Submission::kFailed, {}, Error("task creation failed: no id in response")};
}

PollOutcome Client::PollTask(const std::string& endpoint, const std::string& task_id,
                             std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                             const ProgressCallback& progress, timing::Clock& clock,
                             const timing::PollReport& report) const {
  return pollURL(TaskEndpointFrom(endpoint, task_id), interval, timeout, progress, clock, report);
}

PollOutcome Client::WaitTask(const std::string& task_id, std::chrono::nanoseconds interval,
                             std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                             timing::Clock& clock, const timing::PollReport& report) const {
  auto lookup = lookupURL(task_id);
  if (!lookup) return {std::nullopt, std::move(lookup).error()};
  return pollURL(*lookup, interval, timeout, progress, clock, report);
}

PollOutcome Client::pollURL(const std::string& poll_url, std::chrono::nanoseconds interval,
                            std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                            timing::Clock& clock, const timing::PollReport& report) const {
  // The deadline is fixed once from the injected clock, and each pass of the loop measures what is
  // left against it.
  const auto deadline = timing::DeadlineAfter(clock.Now(), timeout);
  const auto timed_out = [&]() -> PollOutcome {
    return {std::nullopt, Error("timed out after " + format::Duration(timeout))};
  };
  while (true) {
    const auto left = timing::TimeLeft(clock.Now(), deadline);
    // When no time is left, the timeout error is returned without sending another poll.
    if (left == std::chrono::nanoseconds::zero()) return timed_out();
    TaskStatus task;
    // A failed poll is no verdict: only a record that states a final status
    // ends the loop, even one read with a type error.
    const long attempt_ms = pollTimeoutMs(left);
    http::Request poll = PollRequest(poll_url, attempt_ms);
    // No retry the session makes (Retry-After included) waits past the end.
    poll.deadline = std::chrono::steady_clock::now() + left;
    const Status polled = ReadAnswer(session_->Send(poll), task);
    // A poll given all the time that was left, and timed out, used it up:
    // libcurl's clock may end it a fraction of a millisecond before ours.
    if (!polled && polled.error().IsTimeout() &&
        attempt_ms >= std::chrono::ceil<std::chrono::milliseconds>(left).count()) {
      return timed_out();
    }
    // Progress is reported only for successful reads, but the status checks below use whatever
    // ReadAnswer filled in.
    if (polled && progress) progress(task.progress);
    if (task.status == "completed") return {std::move(task), std::nullopt};
    if (task.status == "failed") {
      // A failed task returns both the record and an error; with no error message, the error reads
      // "unknown error".
      std::string reason = task.error ? task.error->message : "";
      if (reason.empty()) reason = "unknown error";
      return {std::move(task), Error(std::move(reason))};
    }
    // Time is measured again after the poll, so a poll that used up the rest skips the report. For
    // example, an interval of 5 s with 2 s left sleeps 2 s, and the next pass then times out.
    const auto still_left = timing::TimeLeft(clock.Now(), deadline);
    if (report && still_left > std::chrono::nanoseconds::zero()) {
      // The report receives null after a successful poll of an unfinished task, or else the poll's
      // error.
      report(polled ? nullptr : &polled.error());
    }
    clock.Sleep(std::min(interval, still_left));
  }
}

Result<std::string> Client::lookupURL(const std::string& task_id) const {
  // The lookup URL is built from the generation base URL, then rerouted through the proxy when the
  // environment selects it.
  const std::string base = service::BaseURL(service::Id::kGeneration, *environment_);
  if (base.empty()) {
    return Fail(
        "generation base URL not configured: set LUMORA_GENERATION_URL, or rebuild with "
        "-DLUMORA_GENERATION_BASE_URL set to the generation API's address");
  }
  return config::RewriteURLThroughVaskirProxy(
      *environment_, base + "/model/v1/generation/task/" + url::PathSegment(task_id));
}

Status Client::CanLookUp() const {
  // An empty ID suffices here: only whether the base URL is known decides the result.
  auto lookup = lookupURL("");
  if (!lookup) return Fail(std::move(lookup).error());
  return {};
}

Result<http::Request> Client::LookupRequest(const std::string& task_id) const {
  auto lookup = lookupURL(task_id);
  if (!lookup) return Fail(std::move(lookup).error());
  // A lookup has no polling deadline, so it gets the full request time-out.
  return PollRequest(*lookup, RequestTimeoutMs());
}

Result<TaskStatus> Client::GetTask(const std::string& task_id) const {
  auto request = LookupRequest(task_id);
  if (!request) return Fail(std::move(request).error());
  TaskStatus task;
  LUMORA_TRY(ReadAnswer(session_->Send(*request), task));
  return task;
}

}  // namespace lumora::generation

#include "generation/client.hpp"

#include <thread>
#include <utility>

#include "buildinfo/buildinfo.hpp"
#include "config/proxy.hpp"
#include "platform/env.hpp"
#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/json_parse.hpp"
#include "platform/url.hpp"

namespace lumora::generation {
namespace {

constexpr long kRequestTimeoutMs = 30'000;

class SystemClock final : public PollClock {
 public:
  std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

void trimTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// The service's explanation of an error answer: `message`, else `error`,
// else nothing when the body is no such object.
std::string errorDetail(const std::string& body) {
  const auto parsed = json::ParseAnswer(body);
  if (!parsed || !parsed->is_object()) return "";
  const auto& doc = *parsed;
  std::string message;
  std::string error;
  for (const auto& [key, target] : {std::pair{"message", &message}, std::pair{"error", &error}}) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return "";
    *target = it->get<std::string>();
  }
  return message.empty() ? error : message;
}

// `fraction` of a unit as its digits after the point, without trailing zeros.
std::string fractionDigits(std::uint64_t fraction, int digits) {
  if (fraction == 0) return "";
  std::string text = std::to_string(fraction);
  text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
  while (text.back() == '0') text.pop_back();
  return "." + text;
}

std::chrono::steady_clock::time_point deadlineAfter(std::chrono::steady_clock::time_point now,
                                                    std::chrono::nanoseconds timeout) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (timeout > TimePoint::max() - now) return TimePoint::max();
  return now + std::chrono::duration_cast<TimePoint::duration>(timeout);
}

}  // namespace

PollClock& SystemPollClock() {
  static SystemClock clock;
  return clock;
}

std::chrono::nanoseconds durationFromSeconds(std::int64_t seconds) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kLimit = nanoseconds::max().count() / 1'000'000'000;
  if (seconds > kLimit) return nanoseconds::max();
  if (seconds < -kLimit) return nanoseconds::min();
  return std::chrono::seconds(seconds);
}

std::string durationText(std::chrono::nanoseconds duration) {
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  const std::uint64_t ns =
      negative ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  std::string out = negative ? "-" : "";
  if (ns == 0) return "0s";
  if (ns < 1'000) return out + std::to_string(ns) + "ns";
  if (ns < 1'000'000)
    return out + std::to_string(ns / 1'000) + fractionDigits(ns % 1'000, 3) + "µs";
  if (ns < 1'000'000'000) {
    return out + std::to_string(ns / 1'000'000) + fractionDigits(ns % 1'000'000, 6) + "ms";
  }
  const std::uint64_t seconds = ns / 1'000'000'000;
  const std::uint64_t hours = seconds / 3600;
  const std::uint64_t minutes = seconds / 60 % 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds % 60) + fractionDigits(ns % 1'000'000'000, 9) + "s";
}

std::string taskEndpointFrom(const std::string& endpoint, const std::string& task_id) {
  auto parsed = url::Parse(endpoint);
  if (!parsed) return endpoint + "/task/" + task_id;
  trimTrailingSlashes(parsed->path);
  parsed->path += "/task/" + url::PathEscape(task_id);
  return parsed->String();
}

Status Client::doRequest(const std::string& method, const std::string& url, const std::string& body,
                         TaskStatus& task) const {
  http::Request request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.timeout_ms = kRequestTimeoutMs;
  request.headers = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer " + api_key_},
      {"User-Agent", buildinfo::UserAgent()},
      {"X-Source", "cli"},
  };
  for (auto& header : config::VaskirRuntimeHeaders()) request.headers.push_back(std::move(header));

  auto response = http::Send(request);
  if (!response) return Fail(std::move(response).error());
  if (response->status < 400) return readTaskStatus(response->body, task);
  std::string detail = errorDetail(response->body);
  if (detail.empty()) detail = std::move(response->body);
  return Fail("HTTP " + std::to_string(response->status) + ": " + detail);
}

Result<TaskStatus> Client::Submit(const std::string& endpoint, const std::string& model,
                                  const Params& params) const {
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
  if (!body) return Fail(std::move(body).error());

  TaskStatus task;
  LUMORA_TRY(doRequest("POST", endpoint, *body, task));
  if (!task.id.empty()) return task;
  if (task.error && !task.error->Message.empty()) return Fail(task.error->Message);
  return Fail("task creation failed: no id in response");
}

PollOutcome Client::PollTask(const std::string& endpoint, const std::string& task_id,
                             std::chrono::nanoseconds interval, std::chrono::nanoseconds timeout,
                             const ProgressCallback& progress, PollClock& clock) const {
  const std::string poll_url = taskEndpointFrom(endpoint, task_id);
  const auto deadline = deadlineAfter(clock.Now(), timeout);
  while (true) {
    if (!(clock.Now() < deadline)) {
      return {std::nullopt, Error("timed out after " + durationText(timeout))};
    }
    TaskStatus task;
    // A failed poll is no verdict: only a record that states a final status
    // ends the loop, even one read with a type error.
    const bool read = doRequest("GET", poll_url, "", task).has_value();
    if (read && progress) progress(task.progress);
    if (task.status == "completed") return {std::move(task), std::nullopt};
    if (task.status == "failed") {
      std::string reason = task.error ? task.error->Message : "";
      if (reason.empty()) reason = "unknown error";
      return {std::move(task), Error(std::move(reason))};
    }
    clock.Sleep(interval);
  }
}

Result<TaskStatus> Client::GetTask(const std::string& task_id) const {
  std::string base = env::Get("LUMORA_GENERATION_URL");
  if (base.empty()) base = buildinfo::GenerationBaseURL();
  if (base.empty()) {
    return Fail(
        "generation base URL not configured: set LUMORA_GENERATION_URL, or rebuild with "
        "-DLUMORA_GENERATION_BASE_URL set to the generation API's address");
  }
  trimTrailingSlashes(base);
  const std::string lookup = config::RewriteURLThroughVaskirProxy(
      base + "/model/v1/generation/task/" + url::PathEscape(task_id));
  TaskStatus task;
  LUMORA_TRY(doRequest("GET", lookup, "", task));
  return task;
}

Client NewClient(const std::string& api_key) { return Client(api_key); }

Result<TaskStatus> Submit(const std::string& api_key, const std::string& endpoint,
                          const std::string& model, const Params& params) {
  return NewClient(api_key).Submit(endpoint, model, params);
}

PollOutcome PollTask(const std::string& api_key, const std::string& endpoint,
                     const std::string& task_id, std::chrono::nanoseconds interval,
                     std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                     PollClock& clock) {
  return NewClient(api_key).PollTask(endpoint, task_id, interval, timeout, progress, clock);
}

Result<TaskStatus> GetTask(const std::string& api_key, const std::string& task_id) {
  return NewClient(api_key).GetTask(task_id);
}

}  // namespace lumora::generation

/*
 * Tests the generation client against a fake HTTP server: submitting a task with its JSON body and
 * headers, turning error replies into messages, building task URLs, and polling a task until it
 * finishes, fails or times out. Each test sets variables on env_, registers replies on server_,
 * and calls the fixture's wrappers, which build a fresh Client for the given key from the test
 * session and that environment. Polling takes a FakeClock so that sleeps are recorded rather than
 * waited, and the server records each request for later checks.
 */
#include "generation/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "support/env_map.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"
#include "support/test_session.hpp"

namespace lumora::generation {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

// A handler that gives the same reply to every request; the reply is captured by copy.
FakeServer::Handler Always(Reply reply) {
  return [reply](const RecordedRequest&) { return reply; };
}

// Answers the n-th request with the n-th reply, repeating the last one.
FakeServer::Handler Sequence(std::vector<Reply> replies) {
  // The counter sits behind a shared pointer so that every copy of the handler advances one count,
  // and the atomic increment keeps it correct if requests are handled on several threads.
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies = std::move(replies), count](const RecordedRequest&) {
    const std::size_t n = (*count)++;
    // Indices past the end clamp to the last reply, so with three replies the fifth request gets
    // the third.
    return replies[std::min(n, replies.size() - 1)];
  };
}

// A reply with drop set, used as one of the failed polls that the client must skip.
Reply Dropped() {
  Reply r;
  r.drop = true;
  return r;
}

// The client's calls for one key, through the tests' session, with the
// environment the test sets.
class GenerationClient : public ::testing::Test {
 protected:
  // A new Client is built per call, so variables set on env_ after the fixture is created still
  // reach it.
  Client client(const std::string& api_key) const {
    return Client(api_key, testing::TestSession(), env_);
  }
  Result<TaskStatus> Submit(const std::string& api_key, const std::string& endpoint,
                            const std::string& model, const Params& params) const {
    return client(api_key).Submit(endpoint, model, params);
  }
  // The clock defaults to the system clock; tests pass a FakeClock to record sleeps instead.
  PollOutcome PollTask(const std::string& api_key, const std::string& endpoint,
                       const std::string& task_id, std::chrono::nanoseconds interval,
                       std::chrono::nanoseconds timeout, const ProgressCallback& progress,
                       timing::Clock& clock = timing::SystemClock()) const {
    return client(api_key).PollTask(endpoint, task_id, interval, timeout, progress, clock);
  }
  Result<TaskStatus> GetTask(const std::string& api_key, const std::string& task_id) const {
    return client(api_key).GetTask(task_id);
  }

  testing::EnvMap env_;
  FakeServer server_;
};

TEST_F(GenerationClient, SubmitSendsCompactSortedBodyWithHeaders) {
  env_.Set("VASKIR_EXEC_TOKEN", "tok");
  // The session id is given with spaces and must be sent trimmed.
  env_.Set("VASKIR_SESSION_ID", " s1 ");
  server_.On("POST", "/model/v1/generation/kirin_x",
             Reply{200, R"({"id":"t1","status":"queued"})"});
  Params nested{{"type", ParamValue{std::string("simple")}}};
  Params params{{"prompt", ParamValue{std::string("a <cat>")}},
                {"duration", ParamValue{std::int64_t{5}}},
                {"ratio", ParamValue{0.5}},
                {"loop", ParamValue{true}},
                {"camera_control", ParamValue{nested}},
                {"content", ParamValue{nlohmann::json::parse(R"([{"b":1.0,"a":null}])")}}};

  // The endpoint's query string must be kept in the request target.
  auto task =
      Submit("key-1", server_.URL() + "/model/v1/generation/kirin_x?x=1", "kirin_x", params);
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->id, "t1");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.target, "/model/v1/generation/kirin_x?x=1");
  EXPECT_EQ(r.body, R"({"model":"kirin_x","input":[{"params":{"camera_control":{"type":"simple"},)"
                    R"("content":[{"a":null,"b":1}],"duration":5,"loop":true,)"
                    R"("prompt":"a \u003ccat\u003e","ratio":0.5}}]})");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("authorization"), "Bearer key-1");
  EXPECT_EQ(r.Header("user-agent"), "lumora-cli/v0.0.16");
  EXPECT_EQ(r.Header("x-source"), "cli");
  EXPECT_EQ(r.Header("x-vaskir-token-kind"), "execution");
  EXPECT_EQ(r.Header("x-vaskir-session-id"), "s1");
}

TEST_F(GenerationClient, SubmitFailures) {
  // In a 200 reply, an error wins over a missing id: a string is used as it is, and an object
  // gives error_message before message, with only an empty or absent message falling back to the
  // no-id text. Other statuses get an HTTP prefix and prefer message, then error. A plain-text
  // body is used verbatim, invalid bytes and lone surrogates become U+FFFD, and the raw body is
  // shown when neither field is a nonempty string.
  struct Case {
    Reply reply;
    const char* expected;
  } cases[] = {
      {Reply{200, R"({"error":"q"})"}, "q"},
      {Reply{200, R"({"error":{"error_message":"a","message":"b"}})"}, "a"},
      {Reply{200, R"({"error":{"message":"b"}})"}, "b"},
      {Reply{200, R"({"error":{"message":""}})"}, "task creation failed: no id in response"},
      {Reply{200, "{}"}, "task creation failed: no id in response"},
      {Reply{401, R"({"message":"m","error":"e"})"}, "HTTP 401: m"},
      {Reply{401, R"({"message":"","error":"e"})"}, "HTTP 401: e"},
      {Reply{401, "invalid key\n", "text/plain"}, "HTTP 401: invalid key\n"},
      {Reply{502, "bad \xff\xfe gate", "text/plain"},
       "HTTP 502: bad \xef\xbf\xbd\xef\xbf\xbd gate"},
      {Reply{401, "{\"message\":\"caf\xff \\ud800\"}"}, "HTTP 401: caf\xef\xbf\xbd \xef\xbf\xbd"},
      {Reply{500, R"({"message":5,"error":"e"})"}, R"(HTTP 500: {"message":5,"error":"e"})"},
      {Reply{503, R"({"message":"","error":""})"}, R"(HTTP 503: {"message":"","error":""})"},
  };
  for (const auto& c : cases) {
    server_.On("POST", "/gen", c.reply);
    auto task = Submit("k", server_.URL() + "/gen", "m", {});
    ASSERT_FALSE(task) << c.expected;
    EXPECT_EQ(task.error().text(), c.expected);
  }

  // A 200 reply that is not JSON fails with a parse error.
  server_.On("POST", "/gen", Reply{200, "<html></html>", "text/html"});
  auto html = Submit("k", server_.URL() + "/gen", "m", {});
  ASSERT_FALSE(html);
  EXPECT_TRUE(html.error().text().starts_with("invalid JSON: ")) << html.error().text();
}

TEST_F(GenerationClient, NonFiniteParameterFailsBeforeSending) {
  server_.On("POST", "/gen", Reply{200, R"({"id":"t"})"});
  // An infinite double cannot be written as JSON, so the call fails before any request is sent.
  auto task = Submit("k", server_.URL() + "/gen", "m", {{"x", ParamValue{HUGE_VAL}}});
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().text(), "json: unsupported value: +Inf");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(TaskEndpointFrom, AppendsTheEscapedTaskID) {
  // The task path goes after the endpoint's path, with its trailing slashes removed, and before
  // any query or fragment. In the id, / and space are percent-escaped, and . and .. are escaped
  // fully so they cannot act as path steps. For the endpoint with the unclosed bracket, the id is
  // appended unescaped.
  struct Case {
    const char* endpoint;
    const char* id;
    const char* expected;
  } cases[] = {
      {"https://h/model/v1/generation/kirin_x?x=1", "abc",
       "https://h/model/v1/generation/kirin_x/task/abc?x=1"},
      {"https://h/gen//", "abc", "https://h/gen/task/abc"},
      {"https://h/gen#frag", "a/b c", "https://h/gen/task/a%2Fb%20c#frag"},
      {"https://h/gen", ".", "https://h/gen/task/%2E"},
      {"https://h/gen", "..", "https://h/gen/task/%2E%2E"},
      {"http://[::1/gen", "a/b", "http://[::1/gen/task/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskEndpointFrom(c.endpoint, c.id), c.expected);
}

TEST_F(GenerationClient, PollingSkipsFailedPollsUntilAFinalStatus) {
  // Five replies: an error status, a dropped connection, an HTML page, a running status with
  // progress, then completed. The first three are skipped as failed polls.
  server_.OnPrefix(
      "GET", "/gen/task/",
      Sequence({Reply{502, "bad gateway"}, Dropped(), Reply{200, "<html>wait</html>", "text/html"},
                Reply{200, R"({"id":"t1","status":"running","progress":0.42})"},
                Reply{200, R"({"id":"t1","status":"completed","created_at":"x"})"}}));
  FakeClock clock;
  std::vector<double> progress;
  auto outcome = PollTask(
      "k", server_.URL() + "/gen/?v=2", "t1", 5s, 10min, [&](double p) { progress.push_back(p); },
      clock);
  ASSERT_FALSE(outcome.error) << outcome.error->text();
  ASSERT_TRUE(outcome.task);
  EXPECT_EQ(outcome.task->id, "t1");
  // Only the running poll's progress is recorded.
  EXPECT_EQ(progress, (std::vector<double>{0.42}));
  // One sleep of the interval lies between each pair of the five polls.
  EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>(4, 5s)));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "GET");
    // Every poll uses the task URL built from the endpoint, keeps its query string and sends an
    // empty body.
    EXPECT_EQ(r.target, "/gen/task/t1?v=2");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_EQ(r.Header("authorization"), "Bearer k");
  }
}

TEST_F(GenerationClient, FailedTaskReturnsRecordAndReason) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {R"({"id":"t","status":"failed"})", "unknown error"},
      {R"({"id":"t","status":"failed","error":"c"})", "c"},
      {R"({"id":"t","status":"failed","error":{"message":""}})", "unknown error"},
  };
  // A failed status returns the task record together with an error: the error field's text, or
  // unknown error when that field is missing or empty.
  for (const auto& c : cases) {
    server_.On("GET", "/gen/task/t", Reply{200, c.body});
    FakeClock clock;
    std::vector<double> progress;
    auto outcome = PollTask(
        "k", server_.URL() + "/gen", "t", 5s, 1min, [&](double p) { progress.push_back(p); },
        clock);
    ASSERT_TRUE(outcome.task) << c.body;
    EXPECT_EQ(outcome.task->status, "failed");
    ASSERT_TRUE(outcome.error) << c.body;
    EXPECT_EQ(outcome.error->text(), c.reason);
    EXPECT_EQ(progress, (std::vector<double>{0})) << "the final poll reports progress too";
  }
}

TEST_F(GenerationClient, PollingGivesUpAtTheDeadline) {
  server_.On("GET", "/gen/task/t", Reply{200, R"({"status":"running"})"});
  FakeClock zero_clock;
  // A zero timeout fails before any request, with the timeout written as a duration.
  auto none = PollTask("k", server_.URL() + "/gen", "t", 5s, 0s, nullptr, zero_clock);
  EXPECT_FALSE(none.task);
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->text(), "timed out after 0s");
  EXPECT_TRUE(server_.Requests().empty());

  FakeClock clock;
  auto late = PollTask("k", server_.URL() + "/gen", "t", 1min, 10min, nullptr, clock);
  EXPECT_FALSE(late.task);
  ASSERT_TRUE(late.error);
  EXPECT_EQ(late.error->text(), "timed out after 10m0s");
  // With a one-minute interval and a ten-minute timeout on the fake clock, ten polls are made
  // before the deadline passes.
  EXPECT_EQ(server_.Requests().size(), 10u);

  // The real clock with millisecond steps.
  server_.ClearRequests();
  // With no clock argument the real clock sleeps; since the timing varies, only at least one
  // request is required.
  auto real = PollTask("k", server_.URL() + "/gen", "t", 2ms, 30ms, nullptr);
  ASSERT_TRUE(real.error);
  EXPECT_EQ(real.error->text(), "timed out after 30ms");
  EXPECT_GE(server_.Requests().size(), 1u);
}

TEST_F(GenerationClient, PollingCompletesWhateverTheTimeout) {
  server_.On("GET", "/gen/task/t", Reply{200, R"({"id":"t","status":"completed"})"});
  // The deadline is the clock plus the timeout; it must not wrap past the end of time.
  for (const std::chrono::nanoseconds timeout :
       {std::chrono::nanoseconds(1min), std::chrono::nanoseconds::max()}) {
    FakeClock clock;
    auto outcome = PollTask("k", server_.URL() + "/gen", "t", 5s, timeout, nullptr, clock);
    EXPECT_FALSE(outcome.error) << timeout.count() << ": " << outcome.error->text();
    ASSERT_TRUE(outcome.task) << timeout.count();
    EXPECT_EQ(outcome.task->status, "completed");
  }
}

TEST_F(GenerationClient, GetTaskUsesTheGenerationBaseURL) {
  // Trailing slashes of the base URL are dropped before the generation task path is added, and the
  // id's slash is escaped.
  env_.Set("LUMORA_GENERATION_URL", server_.URL() + "/api//");
  server_.OnPrefix("GET", "/api/model/v1/generation/task/",
                   Always(Reply{200, R"({"id":"a/b","status":"in_progress"})"}));
  auto task = GetTask("k", "a/b");
  ASSERT_TRUE(task) << task.error().text();
  EXPECT_EQ(task->status, "in_progress");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/model/v1/generation/task/a%2Fb");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer k");

  // A 404 reply becomes an HTTP error carrying the message field.
  server_.On("GET", "/api/model/v1/generation/task/gone", Reply{404, R"({"message":"m"})"});
  auto missing = GetTask("k", "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "HTTP 404: m");
}

TEST_F(GenerationClient, GetTaskOnTheServiceDomainGoesThroughTheRuntimeProxy) {
  // With this base URL and the key equal to VASKIR_TOKEN, the request goes through the gateway's
  // proxy path, and the token-kind header is left out.
  env_.Set("LUMORA_GENERATION_URL", "https://api.lumora.cloud");
  env_.Set("VASKIR_TOKEN", "managed");
  env_.Set("GATEWAY_URL", server_.URL());
  server_.OnPrefix("GET", "/vaskir-proxy/",
                   Always(Reply{200, R"({"id":"t9","status":"completed"})"}));
  auto task = GetTask("managed", "t9");
  ASSERT_TRUE(task) << task.error().text();
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/vaskir-proxy/model/v1/generation/task/t9");
  EXPECT_FALSE(requests[0].HasHeader("x-vaskir-token-kind"));
}

}  // namespace
}  // namespace lumora::generation

// Command handlers run in this process with a context of string streams, a
// fake clock and a temporary home, against an in-process fake server.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/command_runner.hpp"
#include "support/env_map.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

using namespace std::chrono_literals;

// Wraps data in the status object used by the account and model endpoints; task lookups in these
// tests reply without it.
std::string envelope(const std::string& data) {
  return R"({"status":{"code":200,"message":"ok"},"data":)" + data + "}";
}

// Each test gets a fresh home directory, environment, fake clock and fake server, so stored config
// and recorded requests never carry over between tests.
class Handlers : public ::testing::Test {
 protected:
  Handlers() {
    // Credentials are read from and written under this temporary home, not the real one.
    env_.Set("HOME", home_.str());
    env_.Set("LUMORA_NO_KEYCHAIN", "1");
    // NO_COLOR keeps the expected outputs free of color codes, so they can be compared as plain
    // text.
    env_.Set("NO_COLOR", "1");
    // All three service base URLs point at the one fake server, so every request is answered and
    // recorded there.
    for (const char* name : {"LUMORA_BASE_URL", "LUMORA_MODELS_URL", "LUMORA_GENERATION_URL"}) {
      env_.Set(name, server_.URL());
    }
  }

  // Writes the given YAML as the stored config; the tests use either an api_key or an auth_token
  // entry.
  void storeCredentials(const std::string& yaml) {
    WriteFile(home_.path() / ".config/lumora/config.yml", yaml);
  }

  TempDir home_;
  FakeServer server_;
  EnvMap env_;
  // Sleeps are recorded in clock_.sleeps instead of being slept, which lets tests check waits
  // exactly without taking real time.
  FakeClock clock_;
};

TEST_F(Handlers, ModelsListPrintsEachFormFromItsOwnOptions) {
  server_.On("GET", "/api/v1/skill/models",
             Reply{200, envelope(R"({"models":[{"id":"kirin_v3","name":"Kirin 3","type":"Video",)"
                                 R"("description":"Moves.","input_modalities":["Text"],)"
                                 R"("output_modalities":["Video"]}],)"
                                 R"("total":1,"page":1,"page_size":20,"total_pages":1})")});
  // "--output id" prints only the id, one per line.
  const CommandOutput ids = RunCommand({"models", "list", "--output", "id"}, env_, clock_);
  EXPECT_EQ(ids.status, 0);
  EXPECT_EQ(ids.out, "kling_v3\n");
  // A second tree in the same process starts from the defaults again.
  const CommandOutput table = RunCommand({"models", "list"}, env_, clock_);
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(table.out,
            "Showing 1 of 1 models (page 1/1)\n"
            "\n"
            "kling_v3                        Video     Kirin 3\n"
            "  Moves.\n"
            "  Input: Text  \u2192  Output: Video\n"
            "\n");
  EXPECT_EQ(table.err, "");
}

TEST_F(Handlers, TaskStatusReadsTheStoredKey) {
  storeCredentials("api_key: K\n");
  // Task lookups reply without the envelope. Error comes from error.message and URL from the first
  // content item of the first output.
  server_.On("GET", "/model/v1/generation/task/t1",
             Reply{200, R"({"id":"t1","status":"failed","error":{"message":"no GPU"},)"
                        R"("output":[{"content":[{"type":"video","url":"https://cdn/a.mp4"}]}]})"});
  const CommandOutput run = RunCommand({"task", "status", "t1"}, env_, clock_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "Task:   t1\n"
            "Status: failed\n"
            "Error:  no GPU\n"
            "URL:    https://cdn/a.mp4\n");
  // Exactly one request is made, and it carries the stored api_key as a bearer token.
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("authorization"), "Bearer K");
}

TEST_F(Handlers, AuthStatusAsksTheAccountService) {
  // auth_token, not api_key, is what the account request sends as its bearer.
  storeCredentials("auth_token: TOKEN\n");
  server_.On("GET", "/api/v1/auth/me",
             Reply{200, envelope(R"({"user":{"email":"ada@example.test","name":"Ada"}})")});
  const CommandOutput run = RunCommand({"auth", "status"}, env_, clock_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Logged in as ada@example.test\nName: Ada\n");
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("authorization"), "Bearer TOKEN");
}

// The request trace follows the context's environment, not the process's,
// and goes to the context's error stream.
TEST_F(Handlers, TraceFollowsTheContextsEnvironmentOntoItsErrorStream) {
  storeCredentials("api_key: K\n");
  server_.On("GET", "/model/v1/generation/task/t1",
             Reply{200, R"({"id":"t1","status":"running"})"});
  // Without LUMORA_DEBUG nothing goes to the error stream. Setting it only in env_ afterwards
  // shows that the trace reads the context's map.
  const CommandOutput quiet = RunCommand({"task", "status", "t1"}, env_, clock_);
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.err, "");
  env_.Set("LUMORA_DEBUG", "api");
  const CommandOutput traced = RunCommand({"task", "status", "t1"}, env_, clock_);
  EXPECT_EQ(traced.status, 0) << traced.err;
  EXPECT_EQ(traced.out, quiet.out);
  EXPECT_TRUE(
      traced.err.starts_with("[api] GET " + server_.URL() + "/model/v1/generation/task/t1\n"))
      << traced.err;
  // The trace prints the Authorization header with its value masked.
  EXPECT_NE(traced.err.find("[api] > Authorization: [masked]\n"), std::string::npos) << traced.err;
}

// Answers the n-th request with the n-th reply, repeating the last one.
FakeServer::Handler Sequence(std::vector<Reply> replies) {
  // The counter sits behind a shared_ptr so that copies of the handler share one count. It is
  // atomic because it is updated from inside the handler on each request.
  auto count = std::make_shared<std::atomic<std::size_t>>(0);
  return [replies = std::move(replies), count](const RecordedRequest&) {
    // With three replies, requests 0, 1 and 2 get replies 0, 1 and 2, and request 5 gets reply 2.
    return replies[std::min((*count)++, replies.size() - 1)];
  };
}

// The spec's endpoint points at the fake server's /gen/kirin_v3, so the submission and its polls
// go to the URL taken from the spec. The spec's empty parameter list means run needs no
// parameters.
class RunPolling : public Handlers {
 protected:
  RunPolling() {
    storeCredentials("api_key: K\n");
    server_.On("GET", "/api/v1/skill/models/kirin_v3/spec",
               Reply{200, envelope(R"({"model_id":"kirin_v3","api":{"endpoint":")" + server_.URL() +
                                   R"(/gen/kirin_v3"},"parameters":[]})")});
    server_.On("POST", "/gen/kirin_v3", Reply{200, R"({"id":"t1","status":"queued"})"});
  }
};

// What run writes to the error stream after a successful submission and before any poll.
const std::string kSubmitted = "Task submitted: t1\nWaiting for result...\n";

// The same cause twice in a row warns once; a different cause warns again, and so does a failure
// after a successful poll. With seven replies there are six 5 s waits between polls.
TEST_F(RunPolling, OneWarningPerChangeOfCause) {
  server_.On("GET", "/gen/kirin_v3/task/t1",
             Sequence({Reply{502, "bad gateway"}, Reply{502, "bad gateway"},
                       Reply{500, "line1\nline2\x1b[2J"}, Reply{502, "bad gateway"},
                       Reply{200, R"({"id":"t1","status":"running","progress":0.5})"},
                       Reply{502, "bad gateway"},
                       Reply{200, R"({"id":"t1","status":"completed","progress":1})"}}));
  const CommandOutput run = RunCommand({"run", "kling_v3", "--output", "url"}, env_, clock_);
  EXPECT_EQ(run.status, 0) << run.err;
  // Control characters in the server's text are written escaped, so the response body cannot add
  // lines or raw escape codes to the output.
  EXPECT_EQ(run.err, kSubmitted +
                         "warning: polling failed: HTTP 502: bad gateway (retrying)\n"
                         "warning: polling failed: HTTP 500: line1\\nline2\\x1b[2J (retrying)\n"
                         "warning: polling failed: HTTP 502: bad gateway (retrying)\n"
                         "Progress: 50%\n"
                         "warning: polling failed: HTTP 502: bad gateway (retrying)\n"
                         "Progress: 100%\n");
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>(6, 5s));
}

TEST_F(RunPolling, FailingPollsEndWithTheUsualTimeout) {
  // Every poll fails with the same cause, so only one warning line appears before the timeout
  // error. The resume hint omits --save because none was given.
  server_.On("GET", "/gen/kirin_v3/task/t1", Reply{502, "bad gateway"});
  const CommandOutput run = RunCommand({"run", "kling_v3", "--timeout", "12"}, env_, clock_);
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with(kSubmitted +
                                  "warning: polling failed: HTTP 502: bad gateway (retrying)\n"
                                  "Error: task t1 timed out waiting for result\n"
                                  "  Hint: Resume with: lumora task wait t1\n"))
      << run.err;
  // Polls at 0, 5 and 10 s; the last wait stops at the deadline.
  EXPECT_EQ(clock_.sleeps, (std::vector<std::chrono::nanoseconds>{5s, 5s, 2s}));
  EXPECT_EQ(server_.Requests().size(), 5u);  // spec, submission, three polls
}

TEST_F(RunPolling, LongestTimeoutStillCompletes) {
  server_.On("GET", "/gen/kirin_v3/task/t1",
             Sequence({Reply{200, R"({"id":"t1","status":"running"})"},
                       Reply{200, R"({"id":"t1","status":"completed","progress":1})"}}));
  const CommandOutput run =
      RunCommand({"run", "kling_v3", "--timeout", "9223372036854775807"}, env_, clock_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "Status: completed\n");
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>{5s});
}

// Timeouts past the largest number of seconds a duration holds, up to
// INT64_MAX, wait as long as possible instead of timing out at once.
TEST_F(RunPolling, TaskWaitTimeoutsBeyondTheDurationRangeKeepPolling) {
  const char* kLookup = "/model/v1/generation/task/t1";
  // Nanoseconds in an int64 reach about 9223372036.85 s, so these values lie just below, just
  // above and far above that limit.
  for (const char* timeout : {"9223372036", "9223372037", "10000000000", "9223372036854775807"}) {
    // The clock and handler are reset on each pass, but the fake clock keeps its time.
    clock_.sleeps.clear();
    server_.On("GET", kLookup,
               Sequence({Reply{200, R"({"id":"t1","status":"running"})"},
                         Reply{200, R"({"id":"t1","status":"running"})"},
                         Reply{200, R"({"id":"t1","status":"completed","progress":1})"}}));
    const CommandOutput wait =
        RunCommand({"task", "wait", "t1", "--timeout", timeout}, env_, clock_);
    EXPECT_EQ(wait.status, 0) << timeout << wait.err;
    EXPECT_EQ(wait.out, "Status: completed\n") << timeout;
    EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>{5s}) << timeout;
  }
}

// The first lookup of `task wait` fails at once only when the key is refused
// or the task is unknown; a busy, failing or unreachable service is retried.
TEST_F(RunPolling, TaskWaitRetriesATransientFirstLookup) {
  const char* kLookup = "/model/v1/generation/task/t1";
  // A 429 reply with Retry-After 3 must show "(retry after 3s)" in its warning.
  Reply limited{429, R"({"message":"slow"})"};
  limited.headers = {{"Retry-After", "3"}};
  // drop closes the connection without an answer, so its warning text is not pinned.
  Reply dropped{200, ""};
  dropped.drop = true;
  const Reply completed{200, R"({"id":"t1","status":"completed","progress":1})"};
  struct Case {
    Reply first;
    std::string warning;  // empty: any text
  } transient[] = {
      {Reply{503, R"({"message":"busy"})"}, "HTTP 503: busy"},
      {limited, "HTTP 429: slow (retry after 3s)"},
      {Reply{500, "oops", "text/plain"}, "HTTP 500: oops"},
      {dropped, ""},
  };
  for (const auto& c : transient) {
    server_.On("GET", kLookup, Sequence({c.first, completed}));
    const CommandOutput wait = RunCommand({"task", "wait", "t1"}, env_, clock_);
    EXPECT_EQ(wait.status, 0) << c.warning << wait.err;
    EXPECT_EQ(wait.out, "Status: completed\n");
    EXPECT_TRUE(wait.err.starts_with("warning: polling failed: " + c.warning)) << wait.err;
    // The warning comes before "Waiting for result...", which shows the first lookup runs before
    // that line is printed.
    EXPECT_TRUE(wait.err.ends_with(" (retrying)\nWaiting for result...\nProgress: 100%\n"))
        << wait.err;
  }
  // These statuses end the command after a single request, with no retry.
  for (const int status : {401, 403, 404}) {
    server_.ClearRequests();
    server_.On("GET", kLookup, Sequence({Reply{status, R"({"message":"no"})"}, completed}));
    const CommandOutput wait = RunCommand({"task", "wait", "t1"}, env_, clock_);
    EXPECT_EQ(wait.status, 1) << status;
    EXPECT_TRUE(wait.err.starts_with("Error: failed to fetch task t1: HTTP " +
                                     std::to_string(status) + ": no\n"))
        << wait.err;
    EXPECT_EQ(server_.Requests().size(), 1u) << status;
  }
}

// A submission refused for a rate limit or by a failing service points at
// that, not at the key; 401 and 403 keep the key hint; one sent over a
// connection that broke before the answer may have made the task. Nothing is
// submitted a second time.
TEST_F(RunPolling, SubmissionHintsFollowTheKindOfFailure) {
  Reply limited{429, R"({"message":"slow down"})"};
  limited.headers = {{"Retry-After", "9"}};
  Reply dropped{200, ""};
  dropped.drop = true;
  // 401 and 403 share this hint.
  const std::string key_hint = "  Hint: Check your API key with: lumora auth status\n";
  struct Case {
    Reply reply;
    std::string message;
    std::string hint;
  } cases[] = {
      {limited, "HTTP 429: slow down (retry after 9s)",
       "  Hint: The service is rate limiting requests; wait a moment and try again\n"},
      {Reply{503, R"({"message":"maintenance"})"}, "HTTP 503: maintenance",
       "  Hint: The Lumora service failed to answer; try again later\n"},
      {Reply{401, R"({"message":"bad key"})"}, "HTTP 401: bad key", key_hint},
      {Reply{403, R"({"message":"forbidden"})"}, "HTTP 403: forbidden", key_hint},
      // Sent, and no answer: the task may exist, and the hint says how to look.
      {dropped, "", "  Hint: Before running again, look for it with: lumora task list --refresh\n"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    server_.On("POST", "/gen/kirin_v3", c.reply);
    const CommandOutput run = RunCommand({"run", "kling_v3"}, env_, clock_);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: generation request failed: " + c.message)) << run.err;
    // hint + 1 skips the newline, so the comparison starts at the two-space indent that c.hint
    // begins with.
    const auto hint = run.err.find("\n  Hint: ");
    ASSERT_NE(hint, std::string::npos) << run.err;
    EXPECT_EQ(run.err.substr(hint + 1, c.hint.size()), c.hint) << run.err;
    // For the dropped connection, whose message is empty, the number of POSTs is not checked.
    if (!c.message.empty()) {
      const auto requests = server_.Requests();
      EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                              [](const RecordedRequest& r) { return r.method == "POST"; }),
                1)
          << c.message;
    }
  }
}

// device is pasted into the device-code reply, and sleeps_s is the exact list of waits expected
// between token polls.
struct LoginCapCase {
  const char* name;
  std::string device;  // expires_in and interval members
  std::vector<int> sleeps_s;
};

TEST_F(Handlers, LoginCapsTheServersIntervalAndExpiry) {
  // Intervals are capped at 60 s and expiry at 1800 s: huge or 1801 s expiry gives 1800 / 60 = 30
  // waits. Expiry 100 s gives two waits of 60 s, whether the interval is 61 or 60.
  const LoginCapCase cases[] = {
      {"huge interval and expiry: a minute apart, half an hour in all",
       R"("expires_in":9223372036854775807,"interval":9223372036854775807)",
       std::vector<int>(30, 60)},
      {"interval above a minute", R"("expires_in":100,"interval":61)", {60, 60}},
      {"a minute is kept", R"("expires_in":100,"interval":60)", {60, 60}},
      {"expiry above half an hour", R"("expires_in":1801,"interval":60)", std::vector<int>(30, 60)},
  };
  // The token endpoint answers 503 every time, so each login polls until the capped expiry and
  // then fails.
  server_.On("POST", "/api/v1/cli/token", Reply{503, "try later"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    // A fresh clock per case keeps one case's sleeps and time out of the next.
    clock_ = FakeClock{};
    // Not an http address, so no browser is started.
    server_.On("POST", "/api/v1/cli/device/code",
               Reply{200, envelope(R"({"device_code":"D","user_code":"U",)"
                                   R"("verification_uri":"ftp://x.test/a",)" +
                                   c.device + "}")});
    const CommandOutput run = RunCommand({"auth", "login"}, env_, clock_);
    EXPECT_EQ(run.status, 1);
    std::vector<std::chrono::nanoseconds> want;
    for (int s : c.sleeps_s) want.push_back(std::chrono::seconds(s));
    EXPECT_EQ(clock_.sleeps, want);
    // The same failure over and over is told once.
    const std::string warning = "warning: polling failed: ";
    const auto first = run.err.find(warning);
    ASSERT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(warning, first + 1), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Error: authorization timed out\n  Hint: Run: lumora auth login\n"),
              std::string::npos)
        << run.err;
  }
}

}  // namespace
}  // namespace lumora::testing

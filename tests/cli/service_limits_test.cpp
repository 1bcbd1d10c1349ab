// Black-box tests of what every service call shares: one connection per
// command, the request trace, and the limits on hostile or broken peers.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "generation_fixture.hpp"
#include "support/sanitized.hpp"
#include "support/zip_builder.hpp"

namespace lumora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// These three paths make up one run: the spec fetch, the submission and the poll of task t1. The
// fixture and the tests register and match requests against exactly these strings.
const char kSpecPath[] = "/api/v1/skill/models/kirin_x/spec";
const char kSubmitPath[] = "/model/v1/generation/kirin_x";
const char kPollPath[] = "/model/v1/generation/kirin_x/task/t1";

// Builds the smallest spec reply the run command accepts, with the api endpoint set to the given
// string so a test decides where the submission goes. The endpoint is pasted raw into the JSON, so
// it must not hold quotes or backslashes.
std::string specFor(const std::string& endpoint) {
  return R"({"status":{"code":0},"data":{"model_id":"kirin_x","api":{"endpoint":")" + endpoint +
         R"(","method":"POST"},"parameters":[{"name":"prompt","type":"string"}]}})";
}

// Elapsed seconds on the steady clock. The timeout tests check a window of seconds with it, not an
// exact instant.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class ServiceCalls : public GenerationCommand {
 protected:
  // A task that is still running at the first poll and done at the second.
  void ServeTwoPollTask() {
    // The spec's endpoint points back at this same fake server, so the submission and the polls
    // reach the one listener the spec came from, and their client ports can be compared.
    server_.On("GET", kSpecPath, Reply{200, specFor(server_.URL() + kSubmitPath)});
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
    // A shared_ptr keeps the counter alive inside the copied lambda, so every poll sees the same
    // count. Each call to ServeTwoPollTask installs a fresh counter at zero, which is why a second
    // run again needs two polls.
    auto polls = std::make_shared<int>(0);
    server_.On("GET", kPollPath, [polls](const RecordedRequest&) {
      // The first poll answers processing at progress 0.5 and every later poll answers completed
      // with one image URL, so the CLI must poll at least twice to finish.
      return ++*polls == 1
                 ? Reply{200, R"({"id":"t1","status":"processing","progress":0.5})"}
                 : Reply{200, R"({"id":"t1","status":"completed","output":[)"
                              R"({"content":[{"type":"image","url":"https://cdn/i.png"}]}]})"};
    });
  }
};

// Runs the same command twice: first plain, to check that the connection is reused, then with API
// tracing, to check that the trace shows every request and no part of the key.
TEST_F(ServiceCalls, RunComesOverOneConnectionAndTracesWithoutTheKey) {
  const std::string key = "ZQXJKVWPZQXJ";
  StoreAPIKey(key);
  // Keep-alive must be on before the run. Otherwise the server closes each connection and the
  // one-port check fails whatever the client does.
  server_.KeepAlive();
  ServeTwoPollTask();
  const auto plain = env_.Run({"run", "kirin_x", "--param", "prompt=a cat"});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  const auto requests = server_.Requests();
  // Four requests are expected: the spec, the submission and two polls. A retry or an extra poll
  // would make five.
  ASSERT_EQ(requests.size(), 4u);  // spec, submission, two polls
  std::set<int> ports;
  // Each TCP connection has its own client port, so a set of size one means all four requests
  // shared one connection.
  for (const auto& request : requests) ports.insert(request.remote_port);
  EXPECT_EQ(ports.size(), 1u) << "each request opened a connection of its own";

  ServeTwoPollTask();
  // Drops the first run's record so only the traced run is counted. The handlers re-registered
  // just above replace the old ones, and the poll counter starts again.
  server_.ClearRequests();
  env_.vars["LUMORA_DEBUG"] = "api";
  const auto traced = env_.Run({"run", "kirin_x", "--param", "prompt=a cat"});
  ASSERT_EQ(traced.exit_status, 0) << traced.err;
  // Tracing must write only to stderr; stdout must match the untraced run byte for byte.
  EXPECT_EQ(traced.out, plain.out);
  for (const std::string& line :
       {"[api] GET " + server_.URL() + kSpecPath + "\n",
        "[api] POST " + server_.URL() + kSubmitPath + "\n",
        "[api] GET " + server_.URL() + kPollPath + "\n", std::string("[api] < 200 ("),
        std::string("[api] > Authorization: [masked]\n")}) {
    // Each expected fragment must appear somewhere in stderr: the request lines with full URLs,
    // the start of a status line, and the Authorization header with its value masked.
    EXPECT_NE(traced.err.find(line), std::string::npos) << line << "\nin\n" << traced.err;
  }
  std::size_t polls = 0;
  // Searching from one past each hit counts every start position of the poll request line. The
  // prefix cannot overlap itself, so this equals the number of traced polls.
  for (std::size_t at = 0;
       (at = traced.err.find("[api] GET " + server_.URL() + kPollPath, at)) != std::string::npos;
       ++at) {
    ++polls;
  }
  EXPECT_EQ(polls, 2u);
  // Checks every 3-character window of the key; for the 12-character key that is windows 0 through
  // 9. The trace fails if any three consecutive key characters appear, even when the rest is
  // masked.
  for (std::size_t i = 0; i + 3 <= key.size(); ++i) {
    EXPECT_EQ(traced.err.find(key.substr(i, 3)), std::string::npos) << key.substr(i, 3);
  }
}

TEST_F(ServiceCalls, OversizedAnswersFailWithinBoundedMemory) {
  // 80 << 20 is 80 MiB of spaces, more than the 64 MiB cap named in the expected error.
  Reply huge{200, std::string(80 << 20, ' ')};
  huge.chunked = true;  // no Content-Length: the cap is met while reading
  server_.On("GET", "/api/v1/skill/models", huge);
  const auto result = env_.Run({"models", "list"});
  EXPECT_EQ(result.exit_status, 1);
  // The error quotes the full request URL, including the page=1 and page_size=20 query that models
  // list adds by default.
  EXPECT_TRUE(result.err.starts_with("Error: failed to fetch models: Get \"" + server_.URL() +
                                     "/api/v1/skill/models?page=1&page_size=20\": answer too large "
                                     "(over 64 MiB)\n"))
      << result.err.substr(0, 300);
  // max_rss_kb is in KiB, so 200 * 1024 is 200 MiB. The positive check confirms that a reading was
  // actually taken when the harness says it is meaningful.
  if (kPeakMemoryIsMeaningful) {
    EXPECT_GT(result.max_rss_kb, 0);
    EXPECT_LT(result.max_rss_kb, 200 * 1024);
  }
}

TEST_F(ServiceCalls, EchoedBodiesAreCutAndMadePrintable) {
  // The body puts escape and bell control bytes ahead of 10000 filler characters, so it is both
  // unprintable and far longer than what gets echoed.
  const std::string page = "<html>\x1b]0;owned\x07\x1b[2J" + std::string(10000, 'x') + "</html>";
  server_.On("GET", "/api/v1/skill/models", Reply{502, page, "text/html"});
  const auto result = env_.Run({"models", "list"});
  EXPECT_EQ(result.exit_status, 1);
  // No raw escape byte may reach the terminal. The next check shows the bytes still appear,
  // written as \x1b and \a.
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
  EXPECT_NE(result.err.find("unexpected response: <html>\\x1b]0;owned\\a\\x1b[2J"),
            std::string::npos)
      << result.err;
  // The cut marker reports page.size(), the full body length, not the length that was shown.
  EXPECT_NE(result.err.find("... [cut, " + std::to_string(page.size()) + " bytes in all]"),
            std::string::npos)
      << result.err;
  // 1200 bytes bounds the whole stderr, far below the body of more than 10000 bytes.
  EXPECT_LT(result.err.size(), 1200u);
}

TEST_F(ServiceCalls, HeaderValuesThatWouldAddHeadersAreNeverSent) {
  // A stored key with a line break is refused as unusable before any request
  // is built; other values are refused when the header is.
  const std::string unusable_key = "the stored API key is unusable: it holds a control character";
  // Each case plants a line break either in the stored key or in an environment variable, and
  // names the header it would reach and the error expected.
  struct Case {
    std::string stored_key;
    std::string variable, value;
    std::string header;
    std::string error;
  } const cases[] = {
      {"\"K\\r\\nX-Evil: 1\"", "", "", "Authorization", unusable_key},
      {"\"K\\nX-Evil: 1\"", "", "", "Authorization", unusable_key},
      {"K", "VASKIR_SESSION_ID", "s1\r\nX-Evil: 1", "X-Vaskir-Session-ID",
       "refusing to send header \"X-Vaskir-Session-ID\""},
  };
  // A valid task reply is served, so a refused header is the only reason left for failure; any
  // recorded request fails the last check.
  server_.On("GET", "/model/v1/generation/task/t1", Reply{200, R"({"id":"t1"})"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    server_.ClearRequests();
    // The key is written as a quoted YAML string, so the \r\n and \n escapes become real line
    // breaks when the config is read.
    WriteFile(env_.home() / ".config/lumora/config.yml", "api_key: " + c.stored_key + "\n");
    if (!c.variable.empty()) env_.vars[c.variable] = c.value;
    const auto result = env_.Run({"task", "status", "t1"});
    // Erased straight after the run so the variable cannot leak into a later case.
    if (!c.variable.empty()) env_.vars.erase(c.variable);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    // The refusal must come before anything leaves the process: not one request may be recorded.
    EXPECT_TRUE(server_.Requests().empty());
  }
}

TEST_F(ServiceCalls, TaskEndpointMustBeHttpOrHttps) {
  StoreAPIKey("K");
  const auto secret = env_.home() / "secret.txt";
  WriteFile(secret, "TOP-SECRET-CONTENT");
  // Each endpoint has a scheme other than http or https; the dict and gopher ones aim at port 1 on
  // loopback.
  for (const std::string& endpoint :
       {"file://" + secret.string(), std::string("dict://127.0.0.1:1/x"),
        std::string("gopher://127.0.0.1:1/x")}) {
    SCOPED_TRACE(endpoint);
    server_.On("GET", kSpecPath, Reply{200, specFor(endpoint)});
    const auto result = env_.Run({"run", "kirin_x", "--param", "prompt=a cat"});
    EXPECT_EQ(result.exit_status, 1);
    // The error must quote the endpoint and come from the protocol check ("Protocol \"") rather
    // than from a connection attempt.
    EXPECT_TRUE(result.err.starts_with("Error: generation request failed: Post \"" + endpoint +
                                       "\": Protocol \""))
        << result.err;
    EXPECT_EQ(result.out.find("TOP-SECRET"), std::string::npos);
    EXPECT_EQ(result.err.find("TOP-SECRET"), std::string::npos);
  }
}

// A fixture with its own server and environment and no generation setup. The catalogue URL
// variable points the skills commands at the fake server.
class SilentCatalogue : public ::testing::Test {
 protected:
  SilentCatalogue() {
    env_.vars["LUMORA_VENTARO_URL"] = server_.URL();
    // The harness limit of 90 s sits well above the 30 s client limit, so a client that hangs
    // shows up as timed_out.
    env_.timeout = std::chrono::seconds(90);
  }
  FakeServer server_;
  CommandEnv env_;
};

TEST_F(SilentCatalogue, CallsGiveUpAfterThirtySeconds) {
  Reply silent{200, "{}"};
  // A 120 s delay outlasts both the 30 s client limit and the 90 s harness limit, so only the
  // client's own limit can end the call in the expected window.
  silent.delay_ms = 120'000;
  server_.On("GET", "/search", silent);
  const auto start = Clock::now();
  const auto result = env_.Run({"skills", "find", "pdf"});
  const double took = secondsSince(start);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: request failed: Get \"" + server_.URL() +
                                     "/search?q=pdf&limit=20\": "))
      << result.err;
  // The 29–45 s window proves the client waited for its limit instead of failing early, and gave
  // up long before the reply would have come.
  EXPECT_GE(took, 29.0);
  EXPECT_LT(took, 45.0);
}

TEST_F(SilentCatalogue, StalledDownloadGivesUpAfterThirtySecondsWithoutAByte) {
  server_.On("GET", "/skills/pdf",
             Reply{200, R"({"skill":{"slug":"pdf"},"latestVersion":{"version":"1.0.0"}})"});
  // A one-entry zip is served as the download. stall_after = 10 leaves the transfer stalled, so
  // only the client's idle limit can end it.
  Reply stalls{200, BuildZip({{"pdf/SKILL.md", "skill", false, 0, false}}), "application/zip"};
  stalls.stall_after = 10;
  server_.On("GET", "/skills/pdf/download", stalls);
  const auto start = Clock::now();
  const auto result = env_.Run({"skills", "add", "pdf", "--yes"});
  const double took = secondsSince(start);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("download failed: Get \"" + server_.URL() +
                            "/skills/pdf/download?version=1.0.0\": no data "
                            "received for 30 s"),
            std::string::npos)
      << result.err;
  EXPECT_GE(took, 29.0);
  EXPECT_LT(took, 45.0);
  // A failed download must leave no skill directory behind under the home's agents folder.
  EXPECT_FALSE(std::filesystem::exists(env_.home() / ".agents/skills/pdf"));
}

}  // namespace
}  // namespace lumora::testing

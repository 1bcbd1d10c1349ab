// The retry policy: what is sent again, after how long, and what never is.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/raw_http_server.hpp"

namespace lumora::http {
// Requests are written with designated initializers that name only what
// each case sets; g++ 12 would warn about every member left to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RawHttpServer;
using testing::RecordedRequest;
using testing::Reply;

// Three retries after about 20 ms each, so that the table runs fast.
RetryPolicy quick() {
  // Only the count and the first wait are set; the rest keeps its defaults. A wait of about 20 ms
  // is announced to a tenth of a second, so the warnings below read "retrying in 0.0 s".
  RetryPolicy policy;
  policy.max_retries = 3;
  policy.first_delay = 20ms;
  return policy;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A session whose retry warnings are kept.
struct Retrying {
  // Declared before `session`, so the stream exists when the session takes its address and is
  // destroyed only after the session, which may still write warnings while it ends.
  std::ostringstream warnings;
  Session session{[this] {
    SessionOptions options;
    options.warnings = &warnings;
    options.retry = quick();
    return options;
  }()};
};

// Answers `first` to the first request of a path and 200 "ok" afterwards.
void failOnce(FakeServer& server, const std::string& method, const std::string& path, Reply first) {
  // The count sits behind a shared pointer, so every copy of the handler the server keeps shares
  // one counter. Being atomic, each request reads a distinct number, and only the one that reads 0
  // gets `first`.
  auto count = std::make_shared<std::atomic<int>>(0);
  auto handler = [count, first](const RecordedRequest&) {
    return (*count)++ == 0 ? first : Reply{200, "ok"};
  };
  server.On(method, path, handler);
}

// Reads the port of a server that is then destroyed, so nothing listens there and a connection to
// it is refused, unless something else takes the port in between.
std::string closedPortURL() {
  int port;
  {
    FakeServer server;
    port = server.Port();
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/x";
}

TEST(HttpRetry, RetriedStatusesAndFaultsOfAGet) {
  struct Case {
    const char* name;
    Reply first;
    long timeout_ms = 0;
    long stall_ms = 0;
    // Left empty for the reset and the time-out, so only the common prefix of the warning is
    // checked for them.
    std::string cause;  // after `Get "URL": `
  };
  // Changes a copy of the reply and returns it, so a table entry can set one extra field inline.
  auto with = [](Reply reply, auto change) {
    change(reply);
    return reply;
  };
  const std::vector<Case> cases = {
      {"408", Reply{408, "{}"}, 0, 0, "HTTP 408"},
      {"429", Reply{429, "{}"}, 0, 0, "HTTP 429"},
      {"500", Reply{500, "{}"}, 0, 0, "HTTP 500"},
      {"502", Reply{502, "{}"}, 0, 0, "HTTP 502"},
      {"503", Reply{503, "{}"}, 0, 0, "HTTP 503"},
      {"504", Reply{504, "{}"}, 0, 0, "HTTP 504"},
      {"reset", with(Reply{}, [](Reply& r) { r.drop = true; }), 0, 0, ""},
      {"timed out", with(Reply{}, [](Reply& r) { r.delay_ms = 5000; }), 300, 0, ""},
      {"stalled", with(Reply{200, "xxxx"}, [](Reply& r) { r.stall_after = 1; }), 0, 300,
       "no data received for 0.3 s"},
  };
  // Each case gets its own server and session, so request counts and warnings start from zero.
  for (const Case& c : cases) {
    FakeServer server;
    failOnce(server, "GET", "/r", c.first);
    Retrying retrying;
    Request request;
    request.url = server.URL() + "/r";
    request.timeout_ms = c.timeout_ms;
    request.stall_timeout_ms = c.stall_ms;
    auto answer = retrying.session.Send(request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->body, "ok") << c.name;
    // One failed attempt and one answered with "ok": exactly one retry.
    EXPECT_EQ(answer->attempts, 2) << c.name;
    EXPECT_EQ(server.Requests().size(), 2u) << c.name;
    const std::string warning = retrying.warnings.str();
    EXPECT_TRUE(warning.starts_with("warning: Get \"" + request.url + "\": " + c.cause)) << warning;
    // max_retries 3 plus the first attempt gives 4 attempts in all.
    EXPECT_TRUE(warning.ends_with("; retrying in 0.0 s (attempt 2 of 4)\n")) << warning;
  }

  // What is not in the list is answered at once.
  for (int status : {400, 401, 404, 501}) {
    FakeServer server;
    failOnce(server, "GET", "/r", Reply{status, "{}"});
    Retrying retrying;
    auto answer = retrying.session.Send(Request{.url = server.URL() + "/r"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, status);
    EXPECT_EQ(server.Requests().size(), 1u) << status;
    EXPECT_EQ(retrying.warnings.str(), "");
  }

  // A refused connection is tried as often as the policy says, then reported.
  Retrying retrying;
  const std::string url = closedPortURL();
  auto refused = retrying.session.Send(Request{.url = url});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kNetwork);
  const std::string warnings = retrying.warnings.str();
  // Three retries mean warnings for attempts 2, 3 and 4, and none for a fifth.
  EXPECT_NE(warnings.find("(attempt 2 of 4)\n"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("(attempt 4 of 4)\n"), std::string::npos) << warnings;
  EXPECT_EQ(warnings.find("(attempt 5"), std::string::npos) << warnings;
}

TEST(HttpRetry, APostIsSentAgainOnlyWhenTheServerDidNotTakeIt) {
  Reply busy{503, "{}"};
  busy.headers = {{"Retry-After", "0"}};
  Reply dropped;
  dropped.drop = true;
  struct Case {
    const char* name;
    Reply first;
    // Expected server-side requests: 1 means the POST was not sent again.
    std::size_t requests;
  } const cases[] = {
      {"500", Reply{500, "{}"}, 1},
      {"502", Reply{502, "{}"}, 1},
      {"503 without Retry-After", Reply{503, "{}"}, 1},
      {"reset after sending", dropped, 1},
      {"429", Reply{429, "{}"}, 2},
      {"503 with Retry-After", busy, 2},
  };
  for (const auto& c : cases) {
    FakeServer server;
    failOnce(server, "POST", "/p", c.first);
    Retrying retrying;
    Request post{.method = "POST", .url = server.URL() + "/p", .body = "{\"n\":1}"};
    auto answer = retrying.session.Send(post);
    EXPECT_EQ(server.Requests().size(), c.requests) << c.name;
    for (const auto& seen : server.Requests()) EXPECT_EQ(seen.body, "{\"n\":1}") << c.name;
    // When it was not sent again, the outcome is not checked; only the absence of any retry
    // warning is.
    if (c.requests == 2) {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
      EXPECT_EQ(answer->body, "ok") << c.name;
    } else {
      EXPECT_EQ(retrying.warnings.str(), "") << c.name;
    }
  }

  // A refused connection sent nothing, so the POST is tried again.
  Retrying retrying;
  // No connection was made, so the server cannot have taken the POST, and it goes through all four
  // attempts.
  auto refused = retrying.session.Send(Request{.method = "POST", .url = closedPortURL()});
  ASSERT_FALSE(refused);
  EXPECT_NE(retrying.warnings.str().find("(attempt 4 of 4)"), std::string::npos);

  // A streamed body that was read is not produced again.
  FakeServer server;
  failOnce(server, "POST", "/p", Reply{429, "{}"});
  Retrying streamed;
  // A 429 is retried for a POST whose body is a string (see the table above). Here the body comes
  // from `source`, and the same 429 ends the send after one request.
  Request upload{.method = "POST", .url = server.URL() + "/p"};
  upload.source_length = 2;
  // Writes the two declared bytes and ignores the buffer size, which the two-byte `source_length`
  // keeps within bounds.
  upload.source = [](char* buffer, std::size_t) -> Result<std::size_t> {
    buffer[0] = '{';
    buffer[1] = '}';
    return 2;
  };
  auto answer = streamed.session.Send(upload);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// Builds an HTTP date in UTC. gmtime_r fills a caller-owned struct, and under the default C locale
// strftime writes English day and month names.
std::string httpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // An HTTP date is 29 characters, so 64 leaves room for the terminator.
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

TEST(HttpRetry, RetryAfterInBothFormsAndItsLimits) {
  // Seconds, and an HTTP date about two seconds ahead. The date is made just
  // before its request: made before the first case's one-second wait, it
  // could already be due.
  for (const bool dated : {false, true}) {
    FakeServer server;
    // "1" asks for one second; the date asks for about two.
    const std::string value = dated ? httpDate(std::chrono::system_clock::now() + 2s) : "1";
    Reply busy{429, "{}"};
    busy.headers = {{"Retry-After", value}};
    failOnce(server, "GET", "/r", busy);
    Retrying retrying;
    const auto start = std::chrono::steady_clock::now();
    auto answer = retrying.session.Send(Request{.url = server.URL() + "/r"});
    ASSERT_TRUE(answer) << value;
    EXPECT_EQ(answer->body, "ok");
    // Either form means roughly a second or more passes before the second request.
    EXPECT_GE(secondsSince(start), 0.9) << value;
    // The date has whole seconds and the library reads the time from the
    // coarse clock, which may still show the second before the one this test
    // read: two seconds ahead is one to three.
    const std::string warning = retrying.warnings.str();
    EXPECT_TRUE(warning.find("retrying in 1.0 s") != std::string::npos ||
                warning.find("retrying in 2.0 s") != std::string::npos ||
                (dated && warning.find("retrying in 3.0 s") != std::string::npos))
        << warning;
  }

  // A storm of long Retry-After: capped by the policy, and never waited
  // past the caller's deadline.
  FakeServer server;
  Reply storm{429, "{}"};
  storm.headers = {{"Retry-After", "1000"}};
  // `On`, not `failOnce`: every request is answered 429, so the retries only end when the policy
  // runs out.
  server.On("GET", "/storm", storm);
  {
    Retrying retrying;
    Request request{.url = server.URL() + "/storm"};
    // A policy on the request is used for it instead of the session's. Its 100 ms cap cuts each
    // 1000 s Retry-After to 0.1 s, so all four attempts are made quickly.
    request.retry = quick();
    request.retry->max_retry_after = 100ms;
    auto answer = retrying.session.Send(request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 429);
    EXPECT_EQ(answer->attempts, 4);
    EXPECT_NE(retrying.warnings.str().find("retrying in 0.1 s (attempt 4 of 4)"),
              std::string::npos);
  }
  // Clearing the requests makes the count below cover only the deadline case.
  server.ClearRequests();
  Retrying retrying;
  Request request{.url = server.URL() + "/storm"};
  // Even a capped Retry-After lies past a deadline 3 s away. So the first 429 is returned at once,
  // with one request and no warning.
  request.deadline = std::chrono::steady_clock::now() + 3s;
  const auto start = std::chrono::steady_clock::now();
  auto answer = retrying.session.Send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 429);
  EXPECT_LT(secondsSince(start), 2.5);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(retrying.warnings.str(), "");
}

TEST(HttpRetry, BackoffDoublesUpToItsCap) {
  FakeServer server;
  server.On("GET", "/r", Reply{503, "{}"});
  Retrying retrying;
  Request request{.url = server.URL() + "/r"};
  // Without jitter the waits are exact: 200 ms, then 400 ms cut to 300, then 800 ms cut to 300.
  request.retry =
      RetryPolicy{.max_retries = 3, .first_delay = 200ms, .max_delay = 300ms, .jitter = 0};
  auto answer = retrying.session.Send(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->attempts, 4);
  const std::string cause = "warning: Get \"" + request.url + "\": HTTP 503; retrying in ";
  EXPECT_EQ(retrying.warnings.str(), cause + "0.2 s (attempt 2 of 4)\n" + cause +
                                         "0.3 s (attempt 3 of 4)\n" + cause +
                                         "0.3 s (attempt 4 of 4)\n");
}

TEST(HttpRetry, NothingIsRetriedUnlessTheVariableSaysSo) {
  // Surrounding spaces are accepted. An empty, non-numeric, negative or fractional value, or 1000,
  // leaves retries at 0.
  for (const auto& [value, retries] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"3", 3}, {" 2 ", 2}, {"0", 0}, {"x", 0}, {"-1", 0}, {"2.5", 0}, {"1000", 0}}) {
    testing::EnvMap env;
    env.Set("LUMORA_MAX_RETRIES", value);
    EXPECT_EQ(SessionOptions::FromEnvironment(env, std::cerr).retry.max_retries, retries) << value;
  }
  // An empty environment gives a session that sends once. The 503 comes back after a single
  // request, and nothing is written to the stream passed in.
  testing::EnvMap env;
  FakeServer server;
  server.On("GET", "/r", Reply{503, "{}"});
  std::ostringstream warnings;
  SessionOptions options = SessionOptions::FromEnvironment(env, warnings);
  Session session(options);
  auto answer = session.Send(Request{.url = server.URL() + "/r"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(warnings.str(), "");
}

// A download cut after 400 of its 1000 bytes, then the second answer.
std::string cutThenAnswer(std::size_t n, const std::string& body, const std::string& second) {
  // The head promises the whole body, but only 400 bytes follow before the connection closes, so
  // the client sees a short body. The strong ETag is what the retry's If-Range must carry.
  if (n == 0) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + body.substr(0, 400);
  }
  return second;
}

TEST(HttpRetry, ACutDownloadResumesOrStartsOverWithoutDuplicates) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  // A 206 for bytes 400 to 999, the exact rest of the body.
  const std::string resumed =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000"
      "\r\nContent-Length: 600\r\nConnection: close\r\n\r\n" +
      body.substr(400);
  const std::string whole =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + body;
  struct Case {
    const char* name;
    std::string second;
    int rewinds;
  } const cases[] = {{"resumed with Range", resumed, 0}, {"Range ignored", whole, 1}};
  for (const auto& c : cases) {
    RawHttpServer server(
        [&](std::size_t n, const std::string&) { return cutThenAnswer(n, body, c.second); });
    Retrying retrying;
    std::string file;  // what a saver would have on disk
    int rewinds = 0;
    Request request{.url = server.URL() + "/file"};
    // The second answer may be a 206, yet the sink still receives the first head's 200 with each
    // chunk.
    request.sink = [&](const Response& head, std::string_view chunk) -> Status {
      EXPECT_EQ(head.status, 200);
      file.append(chunk);
      return {};
    };
    // Called when the server ignores the Range and sends the whole body again. The file is emptied
    // first, so the copy is not doubled: the "Range ignored" case expects one rewind.
    request.rewind = [&]() -> Status {
      ++rewinds;
      file.clear();
      return {};
    };
    auto answer = retrying.session.Send(request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(file, body) << c.name;
    EXPECT_EQ(rewinds, c.rewinds) << c.name;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    // Whatever the answer, the retry asks for byte 400 onward and makes the range conditional on
    // the first answer's ETag.
    const auto lines = RawHttpServer::HeaderLines(requests[1]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Range: bytes=400-"), lines.end()) << c.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "If-Range: \"v1\""), lines.end()) << c.name;
  }

  // Without a way to start over, an ignored Range fails instead of appending.
  RawHttpServer server(
      [&](std::size_t n, const std::string&) { return cutThenAnswer(n, body, whole); });
  Retrying retrying;
  std::string file;
  Request request{.url = server.URL() + "/file"};
  request.sink = [&](const Response&, std::string_view chunk) -> Status {
    file.append(chunk);
    return {};
  };
  // The request has no `rewind`. A whole 200 after a cut cannot be laid over the 400 bytes already
  // given, so the send fails and the file keeps only those bytes.
  auto answer = retrying.session.Send(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "Get \"" + request.url + "\": the download cannot start over");
  EXPECT_EQ(file, body.substr(0, 400));
}

// A weak ETag cannot serve as If-Range, so the date in Last-Modified is used instead, in both
// cases.
TEST(HttpRetry, AResumeWithoutAStrongETagAsksForTheSameCopyByItsDate) {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + i % 26);
  const std::string date = "Wed, 21 Oct 2015 07:28:00 GMT";
  const std::string resumed =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 400-999/1000"
      "\r\nContent-Length: 600\r\nConnection: close\r\n\r\n" +
      body.substr(400);
  const struct {
    const char* name;
    std::string validators;  // header lines of the first answer
  } cases[] = {
      {"Last-Modified only", "Last-Modified: " + date + "\r\n"},
      {"weak ETag", "ETag: W/\"v1\"\r\nLast-Modified: " + date + "\r\n"},
  };
  for (const auto& c : cases) {
    // The first answer carries the case's validators and is cut after 400 bytes; every later one
    // is the resumed 206.
    RawHttpServer server([&](std::size_t n, const std::string&) -> std::string {
      if (n > 0) return resumed;
      return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n" + c.validators +
             "Connection: close\r\n\r\n" + body.substr(0, 400);
    });
    Retrying retrying;
    std::string file;
    Request request{.url = server.URL() + "/file"};
    request.sink = [&](const Response&, std::string_view chunk) -> Status {
      file.append(chunk);
      return {};
    };
    request.rewind = [&]() -> Status {
      file.clear();
      return {};
    };
    auto answer = retrying.session.Send(request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(file, body) << c.name;
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    const auto lines = RawHttpServer::HeaderLines(requests[1]);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Range: bytes=400-"), lines.end()) << c.name;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "If-Range: " + date), lines.end())
        << c.name << ": " << requests[1];
  }
}

// The waits the warnings announce, in seconds, in the order written.
std::vector<double> announcedWaits(const std::string& warnings) {
  std::vector<double> waits;
  const std::string key = "retrying in ";
  // Starting each search one past the last match reads every announcement once. stod stops at the
  // " s" after the number.
  for (auto at = warnings.find(key); at != std::string::npos; at = warnings.find(key, at + 1)) {
    waits.push_back(std::stod(warnings.substr(at + key.size())));
  }
  return waits;
}

// Starts `count` requests to `url`, drives them until each has announced its
// first retry (or 20 s have passed), then cancels them all: the waits are
// read without being waited for.
std::vector<double> firstWaits(const std::string& url, int count, const RetryPolicy& policy) {
  // `warnings` is declared before the session so it outlives it. The session's own policy is left
  // alone, and each request carries `policy`.
  std::ostringstream warnings;
  SessionOptions options;
  options.warnings = &warnings;
  Session session(options);
  std::vector<Transfer> transfers;
  for (int i = 0; i < count; ++i) {
    Request request{.url = url};
    request.retry = policy;
    transfers.push_back(session.Start(std::move(request)));
  }
  const auto start = std::chrono::steady_clock::now();
  // RunFor(50ms) returns at the first outcome or after 50 ms. The loop polls the warnings until
  // every transfer has announced a wait, bounded by 20 s if the server never answers.
  while (announcedWaits(warnings.str()).size() < static_cast<std::size_t>(count) &&
         secondsSince(start) < 20) {
    session.RunFor(50ms);
  }
  // Cancelling ends the pending waits at once. Run then brings every transfer to its end, so the
  // 10 s waits are read but never spent.
  for (const auto& transfer : transfers) session.Cancel(transfer);
  session.Run(transfers);
  return announcedWaits(warnings.str());
}

TEST(HttpRetry, RetryWaitsSpreadOverTheirJitter) {
  FakeServer server;
  server.On("GET", "/busy", Reply{503, "{}"});
  // A first wait of 10 s, shown to a tenth of a second: 7.5 to 12.5 s.
  RetryPolicy policy;
  policy.max_retries = 1;
  policy.first_delay = 10s;
  // Sixteen transfers give sixteen independent first waits to compare.
  const auto waits = firstWaits(server.URL() + "/busy", 16, policy);
  ASSERT_EQ(waits.size(), 16u);
  for (const double wait : waits) {
    EXPECT_GE(wait, 7.5);
    EXPECT_LE(wait, 12.5);
  }
  const auto [low, high] = std::minmax_element(waits.begin(), waits.end());
  // With jitter at work, sixteen equal waits are taken as a sign that no spread was applied.
  EXPECT_GT(*high, *low) << "all 16 waits were " << *low << " s";
}

TEST(HttpRetry, ALongRetryAfterIsCutTo120SecondsByDefault) {
  FakeServer server;
  Reply busy{429, "{}"};
  busy.headers = {{"Retry-After", "1000"}};
  server.On("GET", "/busy", busy);
  RetryPolicy policy;
  policy.max_retries = 1;
  // No cap is set on the policy, so 1000 s is cut to the default. It is announced as exactly
  // 120.0, so this wait gets no jitter.
  EXPECT_EQ(firstWaits(server.URL() + "/busy", 1, policy), std::vector<double>{120.0});
}

}  // namespace
}  // namespace lumora::http

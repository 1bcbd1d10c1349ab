// The HTTP session: connection reuse, the limits it enforces on every
// request, its certificate settings and its trace.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <set>
#include <sstream>
#include <utility>

#include "platform/http.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/private_ca.hpp"
#include "support/temp_dir.hpp"
#include "support/test_session.hpp"

namespace lumora::http {
namespace {

using testing::EnvMap;
using testing::FakeServer;
using testing::GetRequest;
using testing::Reply;
using testing::TempDir;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Three GET/POST pairs go out on one Session while the server keeps connections alive. Reuse shows
// in the client port: all six recorded requests come from the same port, so the set below ends
// with exactly one member.
TEST(HttpSession, ReusesOneConnectionAcrossRequests) {
  FakeServer server;
  server.On("GET", "/a", Reply{200, "a"});
  server.On("POST", "/b", Reply{200, "b"});
  server.KeepAlive();
  Session session;  // closes its connection before the server stops
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(session.Send(GetRequest(server.URL() + "/a")));
    Request post = GetRequest(server.URL() + "/b");
    post.method = "POST";
    post.body = "{}";
    ASSERT_TRUE(session.Send(post));
  }
  // A set collapses duplicate ports, so six requests on one connection give one entry and two
  // connections would give two.
  std::set<int> ports;
  for (const auto& request : server.Requests()) ports.insert(request.remote_port);
  EXPECT_EQ(server.Requests().size(), 6u);
  EXPECT_EQ(ports.size(), 1u);
}

// A per-request cap of 1024 bytes fails both a 4096-byte answer with Content-Length and a chunked
// one, with kTooLarge and the limit in the text. A body of exactly 1024 bytes still passes, so the
// cap is inclusive.
TEST(HttpSession, CapsTheCollectedBody) {
  FakeServer server;
  server.On("GET", "/big", Reply{200, std::string(4096, 'x')});
  // Without Content-Length the cap is met while reading.
  Reply chunked{200, std::string(4096, 'y')};
  chunked.chunked = true;
  server.On("GET", "/chunked", chunked);
  server.On("GET", "/fits", Reply{200, std::string(1024, 'z')});
  Session session;
  // Both oversized paths must give the same kind and text, whether the size is known from the
  // header up front or only met while reading.
  for (const char* path : {"/big", "/chunked"}) {
    Request request = GetRequest(server.URL() + path);
    request.max_body_bytes = 1024;
    auto answer = session.Send(request);
    ASSERT_FALSE(answer) << path;
    EXPECT_EQ(answer.error().kind(), ErrorKind::kTooLarge);
    EXPECT_EQ(answer.error().text(),
              "Get \"" + request.url + "\": answer too large (over 1024 bytes)");
  }
  Request fits = GetRequest(server.URL() + "/fits");
  fits.max_body_bytes = 1024;
  auto answer = session.Send(fits);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->body.size(), 1024u);
}

// With a sink set, the body goes to the callback chunk by chunk and never into answer->body. The
// 10-byte max_body_bytes therefore does not stop a 100000-byte stream. A sink that returns a
// failure ends the transfer, and its kind and text become the Send error after the method and URL.
TEST(HttpSession, StreamsToASinkThatMayStopTheTransfer) {
  FakeServer server;
  server.On("GET", "/stream", Reply{200, std::string(100000, 's')});
  Session session;
  Request request = GetRequest(server.URL() + "/stream");
  request.max_body_bytes = 10;  // the sink sets its own limit
  std::size_t seen = 0;
  int status = 0;
  request.sink = [&](const Response& head, std::string_view chunk) -> Status {
    status = head.status;
    seen += chunk.size();
    // An empty Status accepts the chunk and lets reading go on.
    return {};
  };
  auto answer = session.Send(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(seen, 100000u);
  EXPECT_EQ(status, 200);
  // Every byte went to the sink, so nothing is collected here.
  EXPECT_TRUE(answer->body.empty());

  request.sink = [](const Response&, std::string_view) -> Status {
    return Fail(ErrorKind::kCancelled, "stopped by the reader");
  };
  auto stopped = session.Send(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(stopped.error().text(), "Get \"" + request.url + "\": stopped by the reader");
}

// The source is called with a buffer and its size and returns how many bytes it filled. With
// source_length set, 70000 bytes reach the server unchanged. A source that fails aborts the POST
// with its own message after "Post" and the URL.
TEST(HttpSession, ReadsTheRequestBodyFromASource) {
  FakeServer server;
  server.On("POST", "/up", Reply{200, "ok"});
  Session session;
  Request request = GetRequest(server.URL() + "/up");
  request.method = "POST";
  const std::string payload(70000, 'p');
  std::size_t offset = 0;
  request.source = [&](char* buffer, std::size_t size) -> Result<std::size_t> {
    // Each call copies at most the bytes left, so once offset reaches the payload size the
    // callback returns 0.
    const std::size_t n = std::min(size, payload.size() - offset);
    std::copy_n(payload.data() + offset, n, buffer);
    offset += n;
    return n;
  };
  request.source_length = payload.size();
  ASSERT_TRUE(session.Send(request));
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].body, payload);

  offset = 0;
  request.source = [](char*, std::size_t) -> Result<std::size_t> {
    return Fail("cannot read the picture");
  };
  auto failed = session.Send(request);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Post \"" + request.url + "\": cannot read the picture");
}

// Each value holds CR LF, a bare LF, a bare CR or a NUL; the last is built with length 3 so the
// NUL is kept. Send refuses every one before connecting, so the server records nothing.
TEST(HttpSession, RefusesHeadersThatWouldStartAnotherLine) {
  FakeServer server;
  Session session;
  for (const std::string& value : {std::string("K\r\nX-Evil: 1"), std::string("K\nX: 1"),
                                   std::string("K\rX"), std::string("K\0X", 3)}) {
    Request request = GetRequest(server.URL() + "/h");
    request.headers = {{"Authorization", "Bearer " + value}};
    auto answer = session.Send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(),
              "Get \"" + request.url +
                  "\": refusing to send header \"Authorization\": it holds a line break, a NUL "
                  "or a colon in its name");
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(HttpSession, OnlyHttpAndHttpsAreSpoken) {
  TempDir dir;
  testing::WriteFile(dir.path() / "secret", "local file");
  FakeServer server;
  Reply to_file{302, ""};
  to_file.headers = {{"Location", "file://" + (dir.path() / "secret").string()}};
  server.On("GET", "/redirect", to_file);
  Session session;
  for (const std::string& url : {"file://" + (dir.path() / "secret").string(),
                                 std::string("dict://127.0.0.1:1/x"), server.URL() + "/redirect"}) {
    auto answer = session.Send(GetRequest(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().kind(), ErrorKind::kProtocol) << answer.error().text();
    EXPECT_EQ(answer.error().text().find("local file"), std::string::npos);
  }
}

// stall_timeout_ms limits the gap between received bytes, not the whole transfer. Ten bytes
// followed by silence fail after about 1 s with kTimeout. Eight bytes sent 400 ms apart, 3.2 s in
// all, succeed because no gap reaches 1 s.
TEST(HttpSession, StallLimitFailsASilentPeerButNotASlowOne) {
  FakeServer server;
  Reply stalls{200, std::string(1000, 'a')};
  stalls.stall_after = 10;
  server.On("GET", "/stalls", stalls);
  Reply drips{200, std::string(8, 'b')};
  drips.drip_ms = 400;  // 3.2 s in all, never 1 s without a byte
  server.On("GET", "/drips", drips);
  Session session;

  Request request = GetRequest(server.URL() + "/stalls");
  request.stall_timeout_ms = 1000;
  const auto start = std::chrono::steady_clock::now();
  auto stalled = session.Send(request);
  const double took = secondsSince(start);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::kTimeout) << stalled.error().text();
  EXPECT_EQ(stalled.error().text(), "Get \"" + request.url + "\": no data received for 1 s");
  // The 0.9 s lower bound shows the session waited out the limit; the 3.5 s upper bound leaves
  // room for scheduling slack.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.5);

  request.url = server.URL() + "/drips";
  auto slow = session.Send(request);
  ASSERT_TRUE(slow) << slow.error().text();
  EXPECT_EQ(slow->body, std::string(8, 'b'));
}

// A private CA and a certificate it issued for 127.0.0.1, made with the
// openssl tool; the hashed directory holds the CA as SSL_CERT_DIR wants it.
class PrivateCA : public ::testing::Test {
 protected:
  // Runs once for every test of the fixture, so the CA files are made once and shared through the
  // static dir_.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(testing::MakePrivateCA(dir_->path())) << "openssl failed";
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Joins a name onto the shared CA directory; dir_ is null until SetUpTestSuite has run.
  static std::string file(const char* name) { return (dir_->path() / name).string(); }

  static TempDir* dir_;
};

TempDir* PrivateCA::dir_ = nullptr;

// Each of the three variables, alone in an EnvMap read by FromEnvironment, is enough to trust the
// private CA. A session built from an empty map fails with kCertificate.
TEST_F(PrivateCA, TrustedThroughEachCertificateVariable) {
  FakeServer server(testing::TLSFiles{file("server.pem"), file("server.key")});
  server.On("GET", "/hello", Reply{200, "over TLS"});
  struct Case {
    const char* variable;
    std::string value;
  } const cases[] = {
      {"SSL_CERT_FILE", file("ca.pem")},
      {"CURL_CA_BUNDLE", file("ca.pem")},
      {"SSL_CERT_DIR", file("hashed")},
  };
  for (const auto& c : cases) {
    // A fresh EnvMap and Session for each case, so one variable's setting cannot carry over to the
    // next.
    EnvMap env;
    env.Set(c.variable, c.value);
    Session session(SessionOptions::FromEnvironment(env, std::cerr));
    auto answer = session.Send(GetRequest(server.URL() + "/hello"));
    ASSERT_TRUE(answer) << c.variable << ": " << answer.error().text();
    EXPECT_EQ(answer->body, "over TLS");
  }

  // Without them the private CA is unknown, and the failure says so.
  Session session(SessionOptions::FromEnvironment(EnvMap().env(), std::cerr));
  auto refused = session.Send(GetRequest(server.URL() + "/hello"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kCertificate) << refused.error().text();
}

// A CA variable that names a FIFO, a device, a directory for a file (or a
// file for a directory) or nothing fails every request at once, naming the
// variable, before libcurl would open the path and wait on a FIFO's writer.
TEST_F(PrivateCA, AVariableNamingNoRegularFileOrDirectoryFailsAtOnce) {
  FakeServer server(testing::TLSFiles{file("server.pem"), file("server.key")});
  server.On("GET", "/hello", Reply{200, "over TLS"});
  TempDir tmp;
  const std::string fifo = (tmp.path() / "fifo").string();
  // mkfifo returns 0 only when the FIFO was created; three of the cases depend on it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (tmp.path() / "missing").string();
  struct Case {
    const char* variable;
    std::string value;
    std::string problem;
  } const cases[] = {
      {"SSL_CERT_FILE", fifo, "SSL_CERT_FILE names \"" + fifo + "\", which is not a regular file"},
      {"CURL_CA_BUNDLE", fifo, "CURL_CA_BUNDLE names \"" + fifo + "\", which is not a regular file"},
      {"SSL_CERT_FILE", "/dev/zero", "SSL_CERT_FILE names \"/dev/zero\", which is not a regular file"},
      {"SSL_CERT_FILE", tmp.str(), "SSL_CERT_FILE names \"" + tmp.str() + "\", which is not a regular file"},
      {"SSL_CERT_FILE", missing, "SSL_CERT_FILE names \"" + missing + "\": no such file or directory"},
      {"SSL_CERT_DIR", fifo, "SSL_CERT_DIR names \"" + fifo + "\", which is not a directory"},
      {"SSL_CERT_DIR", file("ca.pem"), "SSL_CERT_DIR names \"" + file("ca.pem") + "\", which is not a directory"},
  };
  for (const auto& c : cases) {
    EnvMap env;
    env.Set(c.variable, c.value);
    Session session(SessionOptions::FromEnvironment(env, std::cerr));
    const auto started = std::chrono::steady_clock::now();
    const Request request = GetRequest(server.URL() + "/hello");
    auto answer = session.Send(request);
    // The two-second bound would catch a Send that blocked on the FIFO or the device.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2)) << c.variable;
    ASSERT_FALSE(answer) << c.variable << " " << c.value;
    EXPECT_EQ(answer.error().text(), "Get \"" + request.url + "\": " + c.problem);
    EXPECT_EQ(answer.error().kind(), ErrorKind::kCertificate);
  }
  // No case reaches the server, because each fails while the options are checked.
  EXPECT_TRUE(server.Requests().empty());
}

// The credentials in use are masked wherever the trace and the retry
// warnings show them: in the URL, a header of any name, the answer and the
// cause of a retry.
TEST(HttpSession, TraceAndRetryWarningsMaskTheCredentialsInUse) {
  // The server answers 503 and then 200, so max_retries of 1 gives exactly one retry and one
  // warning. The registered key appears in the query, a header and the echoed body, and must read
  // [masked] in each.
  const std::string key = "SECRET-KEY-123";
  FakeServer server;
  int answered = 0;
  // answered is incremented before the comparison, so the first call sees 1 and returns 503.
  server.On("GET", "/t", [&](const testing::RecordedRequest&) {
    return Reply{++answered == 1 ? 503 : 200, "echo " + key};
  });
  std::ostringstream trace;
  std::ostringstream warnings;
  mask::Secrets secrets;
  secrets.Add(key);
  SessionOptions options;
  options.trace = &trace;
  options.warnings = &warnings;
  options.secrets = &secrets;
  options.retry.max_retries = 1;
  // A 1 ms first delay keeps the retry wait short.
  options.retry.first_delay = std::chrono::milliseconds(1);
  Session session(options);
  Request request = GetRequest(server.URL() + "/t?key=" + key);
  request.headers = {{"X-Echo", key}};
  ASSERT_TRUE(session.Send(request));
  EXPECT_EQ(answered, 2);
  // Trace lines start with "[api] ". Sent headers are marked ">" and received data "<".
  EXPECT_NE(trace.str().find("[api] GET " + server.URL() + "/t?key=[masked]\n"), std::string::npos)
      << trace.str();
  EXPECT_NE(trace.str().find("[api] > X-Echo: [masked]\n"), std::string::npos) << trace.str();
  EXPECT_NE(trace.str().find("[api] < echo [masked]\n"), std::string::npos) << trace.str();
  EXPECT_TRUE(warnings.str().starts_with("warning: Get \"" + server.URL() +
                                         "/t?key=[masked]\": HTTP 503; retrying in "))
      << warnings.str();
  EXPECT_EQ(trace.str().find(key), std::string::npos) << trace.str();
  EXPECT_EQ(warnings.str().find(key), std::string::npos) << warnings.str();
}

// No Secrets are registered, yet the Authorization value is masked by its header name. No part of
// either secret value reaches the trace, while X-Source is shown as it is.
TEST(HttpSession, TraceNamesEachRequestAndMasksCredentials) {
  FakeServer server;
  server.On("POST", "/t", Reply{201, "{}"});
  std::ostringstream trace;
  SessionOptions options;
  options.trace = &trace;
  Session session(options);
  Request request = GetRequest(server.URL() + "/t?x=1");
  request.method = "POST";
  request.headers = {
      {"Authorization", "Bearer sk-SECRET-123"}, {"X-Api-Key", "SECRET-456"}, {"X-Source", "cli"}};
  ASSERT_TRUE(session.Send(request));
  const std::string text = trace.str();
  EXPECT_NE(text.find("[api] POST " + request.url + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[api] > X-Source: cli\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[api] > Authorization: [masked]\n"), std::string::npos) << text;
  // The answer line starts with the status and an opening parenthesis; what follows is not
  // checked.
  EXPECT_NE(text.find("[api] < 201 ("), std::string::npos) << text;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// The trace goes on when "api" is a whole item of a comma-separated LUMORA_DEBUG. "x, api" matches
// despite the space, but "apis" and an empty value do not. When on, trace points at the given
// stream; otherwise it is nullptr.
TEST(HttpSession, DebugVariableTurnsTheTraceOn) {
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"api", true}, {"x, api", true}, {"", false}, {"apis", false}}) {
    EnvMap env;
    env.Set("LUMORA_DEBUG", value);
    std::ostringstream trace;
    EXPECT_EQ(SessionOptions::FromEnvironment(env, trace).trace, on ? &trace : nullptr) << value;
  }
}

// The default cap of an answer without Content-Length, met while reading:
// exactly 64 MiB is collected, one byte more fails.
TEST(HttpSession, DefaultCapOnAnAnswerWithoutLengthIsExactly64MiB) {
  FakeServer server;
  // 64 << 20 is 64 × 1,048,576 = 67,108,864 bytes.
  const std::size_t cap = std::size_t{64} << 20;
  for (const auto& [path, size] :
       {std::pair<std::string, std::size_t>{"/at-cap", cap}, {"/over-cap", cap + 1}}) {
    Reply reply{200, std::string(size, 'c'), "application/octet-stream"};
    // Chunked, so no Content-Length is sent and the cap can only be met while reading.
    reply.chunked = true;
    server.On("GET", path, std::move(reply));
  }
  Session session;
  {
    const Request at_cap = GetRequest(server.URL() + "/at-cap");
    // GetRequest's default max_body_bytes equals this cap, so both requests run under the default.
    ASSERT_EQ(at_cap.max_body_bytes, cap);
    auto fits = session.Send(at_cap);
    ASSERT_TRUE(fits) << fits.error().text();
    EXPECT_EQ(fits->body.size(), cap);
    // No Content-Length value came back, so the 64 MiB were counted while reading.
    EXPECT_EQ(HeaderValue(fits->headers, "Content-Length"), "");
  }

  const Request over_cap = GetRequest(server.URL() + "/over-cap");
  auto over = session.Send(over_cap);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), ErrorKind::kTooLarge);
  // The limit is written as "64 MiB" here but as "1024 bytes" for the smaller cap.
  EXPECT_EQ(over.error().text(), "Get \"" + over_cap.url + "\": answer too large (over 64 MiB)");
}

}  // namespace
}  // namespace lumora::http

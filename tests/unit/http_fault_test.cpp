// Faults that only a TLS server of the test's own makes: HTTP/2 streams
// reset and connections sent away with GOAWAY, and TLS errors in the middle
// of a download. Each is retried as a connection failure, and a download
// goes on where it stopped or starts over without keeping a partial copy.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/temp_dir.hpp"
#include "support/tls_fault_server.hpp"

namespace lumora::http {
namespace {

using namespace std::chrono_literals;
using testing::H2Reply;
using testing::TempDir;
using testing::TlsFaultServer;
using testing::TlsReply;

// 1000 bytes in which every offset shows: a resumed copy that starts at the
// wrong byte, or a second copy appended to a first, cannot match.
std::string patterned() {
  std::string body;
  for (int i = 0; i < 1000; ++i) body += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return body;
}

const std::string kBody = patterned();

// A session that trusts the server and keeps its retry warnings; `retries`
// retries after about 20 ms each.
struct Client {
  std::ostringstream warnings;
  Session session;
  Client(const TlsFaultServer& server, int retries) : session(options(server, retries)) {}

 private:
  SessionOptions options(const TlsFaultServer& server, int retries) {
    SessionOptions options;
    options.ca_file = server.CAFile();
    options.warnings = &warnings;
    options.retry.max_retries = retries;
    options.retry.first_delay = 20ms;
    return options;
  }
};

// Every request is bounded, so that a fault the engine misses fails the
// test instead of hanging it.
Request get(const std::string& url) {
  Request request;
  request.url = url;
  request.timeout_ms = 5000;
  return request;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

bool hasLine(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

H2Reply fault(H2Reply::Fault kind, std::uint32_t error, std::optional<std::size_t> before = {}) {
  H2Reply reply;
  reply.body = kBody;
  reply.fault = kind;
  reply.error = error;
  reply.before_fault = before;
  return reply;
}

TEST(HttpFaults, AResetStreamOrAGoAwayIsRetriedAsAConnectionFailure) {
  using Fault = H2Reply::Fault;
  struct Case {
    const char* name;
    H2Reply first;
    std::size_t connections;  // with the retry: a reset stream keeps its connection
  } const cases[] = {
      {"stream reset", fault(Fault::kReset, testing::kH2InternalError), 1},
      {"stream reset after part of the body", fault(Fault::kReset, testing::kH2InternalError, 400),
       1},
      {"GOAWAY before the stream", fault(Fault::kGoAway, testing::kH2InternalError), 2},
      {"graceful GOAWAY before the stream", fault(Fault::kGoAway, testing::kH2NoError), 2},
      {"GOAWAY after part of the body", fault(Fault::kGoAway, testing::kH2ProtocolError, 400), 2},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto script = [&](std::size_t n) {
      if (n == 0) return c.first;
      H2Reply whole;
      whole.body = kBody;
      return whole;
    };
    [&] {
      TlsFaultServer server(dir.path(), script);
      Client client(server, 3);
      const Request request = get(server.URL() + "/r");
      auto answer = client.session.Send(request);
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(answer->http_version, 2);
      // The first attempt's part of the body is not kept in front of the
      // second attempt's whole one.
      EXPECT_TRUE(answer->body == kBody) << answer->body.size() << " bytes";
      EXPECT_EQ(answer->attempts, 2);
      EXPECT_EQ(server.Requests(), 2u);
      EXPECT_EQ(server.Connections(), c.connections);
      const auto warnings = linesOf(client.warnings.str());
      ASSERT_EQ(warnings.size(), 1u) << client.warnings.str();
      EXPECT_TRUE(warnings[0].starts_with("warning: Get \"" + request.url + "\": ")) << warnings[0];
      EXPECT_TRUE(warnings[0].ends_with("; retrying in 0.0 s (attempt 2 of 4)")) << warnings[0];
    }();

    // Without retries the fault is the outcome, at once.
    [&] {
      TlsFaultServer server(dir.path(), script);
      Client client(server, 0);
      const auto start = std::chrono::steady_clock::now();
      auto answer = client.session.Send(get(server.URL() + "/r"));
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().kind(), ErrorKind::kNetwork) << answer.error().text();
      EXPECT_LT(secondsSince(start), 2.0);
      EXPECT_EQ(server.Requests(), 1u);
      EXPECT_EQ(client.warnings.str(), "");
    }();
  }
}

// Six GETs share one connection; the third stream the server sees is reset,
// or gets a GOAWAY that sends the whole connection away.
TEST(HttpFaults, AFaultOnOneStreamLeavesItsNeighboursAlone) {
  using Fault = H2Reply::Fault;
  TempDir dir;
  for (const Fault kind : {Fault::kReset, Fault::kGoAway}) {
    for (const int retries : {0, 3}) {
      SCOPED_TRACE((kind == Fault::kReset ? "reset, retries " : "GOAWAY, retries ") +
                   std::to_string(retries));
      TlsFaultServer server(dir.path(), [&](std::size_t n) {
        if (n == 2) return fault(kind, testing::kH2InternalError);
        H2Reply whole;
        whole.body = kBody;
        return whole;
      });
      Client client(server, retries);
      std::vector<Transfer> transfers;
      for (int i = 0; i < 6; ++i) {
        transfers.push_back(client.session.Start(get(server.URL() + "/r" + std::to_string(i))));
      }
      const auto start = std::chrono::steady_clock::now();
      client.session.Run(transfers);
      EXPECT_LT(secondsSince(start), 3.0);
      std::size_t whole = 0;
      std::size_t failed = 0;
      std::size_t retried = 0;
      for (const Transfer& transfer : transfers) {
        ASSERT_TRUE(transfer.Done());
        const auto& outcome = transfer.Outcome();
        if (outcome) {
          EXPECT_TRUE(outcome->body == kBody) << outcome->body.size() << " bytes";
          whole += outcome->body == kBody ? 1 : 0;
          retried += static_cast<std::size_t>(outcome->attempts - 1);
        } else {
          EXPECT_EQ(outcome.error().kind(), ErrorKind::kNetwork) << outcome.error().text();
          ++failed;
        }
      }
      EXPECT_EQ(whole + failed, transfers.size());
      EXPECT_EQ(linesOf(client.warnings.str()).size(), retried) << client.warnings.str();
      if (retries > 0) {
        EXPECT_EQ(whole, transfers.size());
      } else if (kind == Fault::kReset) {
        EXPECT_EQ(failed, 1u);
      } else {
        // The streams above the GOAWAY's last one were not processed, and
        // libcurl may send them again on a new connection itself, or fail
        // them; the two answered before it are kept either way.
        EXPECT_GE(whole, 2u);
      }
      if (kind == Fault::kReset) {
        EXPECT_EQ(retried, retries > 0 ? 1u : 0u);
        EXPECT_EQ(server.Connections(), 1u);
      }
    }
  }
}

// A server retires a connection with GOAWAY after an answer: the next
// request goes out on a new one, with no failure and no retry to show for it.
TEST(HttpFaults, ARetiredConnectionIsReplacedQuietly) {
  TempDir dir;
  TlsFaultServer server(dir.path(), [](std::size_t n) {
    H2Reply reply;
    reply.body = kBody;
    if (n % 2 == 0) {
      reply.fault = H2Reply::Fault::kRetire;
      reply.error = testing::kH2NoError;
    }
    return reply;
  });
  Client client(server, 0);
  for (int i = 0; i < 4; ++i) {
    auto answer = client.session.Send(get(server.URL() + "/r"));
    ASSERT_TRUE(answer) << i << ": " << answer.error().text();
    EXPECT_TRUE(answer->body == kBody) << i;
    EXPECT_EQ(answer->attempts, 1) << i;
  }
  // Retired after the first and the third answers.
  EXPECT_EQ(server.Requests(), 4u);
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_EQ(client.warnings.str(), "");
}

// A refused stream was not processed, and libcurl itself sends it again on a
// fresh connection (up to five times) before the engine sees a failure.
TEST(HttpFaults, ARefusedStreamIsSentAgainAndStaysBounded) {
  TempDir dir;
  {
    TlsFaultServer server(dir.path(), [](std::size_t n) {
      if (n == 0) return fault(H2Reply::Fault::kReset, testing::kH2RefusedStream);
      H2Reply whole;
      whole.body = kBody;
      return whole;
    });
    Client client(server, 0);
    auto answer = client.session.Send(get(server.URL() + "/r"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, kBody);
    EXPECT_EQ(server.Requests(), 2u);
    EXPECT_EQ(server.Connections(), 2u);
  }

  // A server that refuses everything ends each attempt with a network
  // failure, which the policy retries like any other.
  for (const int retries : {0, 1}) {
    TlsFaultServer server(dir.path(), [](std::size_t) {
      return fault(H2Reply::Fault::kReset, testing::kH2RefusedStream);
    });
    Client client(server, retries);
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.session.Send(get(server.URL() + "/r"));
    ASSERT_FALSE(answer) << retries;
    EXPECT_EQ(answer.error().kind(), ErrorKind::kNetwork) << answer.error().text();
    EXPECT_LT(secondsSince(start), 3.0) << retries;
    const std::size_t attempts = static_cast<std::size_t>(retries) + 1;
    EXPECT_GT(server.Requests(), attempts) << retries;
    EXPECT_LE(server.Requests(), 6 * attempts) << retries;
    EXPECT_EQ(linesOf(client.warnings.str()).size(), static_cast<std::size_t>(retries))
        << client.warnings.str();
  }
}

// What a saver does with a download: appends to its file, and empties it
// when told to start over. It also remembers the largest size the file ever
// had, so that a partial copy with a whole one after it shows even when the
// end result is right.
struct File {
  std::string bytes;
  std::size_t largest = 0;
  int rewinds = 0;

  void attach(Request& request) {
    request.sink = [this](const Response& head, std::string_view chunk) -> Status {
      EXPECT_EQ(head.status, 200);  // a resumed download still shows the first head
      bytes.append(chunk);
      largest = std::max(largest, bytes.size());
      return {};
    };
    request.rewind = [this]() -> Status {
      ++rewinds;
      bytes.clear();
      return {};
    };
  }
};

std::string head200() {
  return "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n";
}

// The rest of the body from `from`, as a resumed answer, cut at `to` by
// `end` unless it is whole.
TlsReply partial(std::size_t from, std::size_t to = 1000,
                 TlsReply::End end = TlsReply::End::kClose) {
  return {"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
              "-999/1000\r\nContent-Length: " + std::to_string(1000 - from) +
              "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + kBody.substr(from, to - from),
          end};
}

TEST(HttpFaults, ADownloadCutByATlsErrorResumesOrStartsOver) {
  using End = TlsReply::End;
  const TlsReply whole{head200() + kBody, End::kClose};
  struct Case {
    const char* name;
    std::vector<TlsReply> replies;  // one per attempt
    int rewinds;
    std::vector<std::string> ranges;  // the Range of each retry
  };
  const auto cut = [](std::size_t at, End end) {
    return TlsReply{head200() + kBody.substr(0, at), end};
  };
  const std::vector<Case> cases = {
      {"bad record, resumed", {cut(400, End::kGarbage), partial(400)}, 0, {"bytes=400-"}},
      {"bad record, Range ignored", {cut(400, End::kGarbage), whole}, 1, {"bytes=400-"}},
      {"no close_notify, resumed", {cut(400, End::kNoCloseNotify), partial(400)}, 0,
       {"bytes=400-"}},
      {"no close_notify, Range ignored", {cut(400, End::kNoCloseNotify), whole}, 1,
       {"bytes=400-"}},
      {"resumed, then cut again",
       {cut(400, End::kNoCloseNotify), partial(400, 700, End::kGarbage), partial(700)},
       0,
       {"bytes=400-", "bytes=700-"}},
      // The copy that started over is cut too: it resumes from its own bytes.
      {"Range ignored, then cut again",
       {cut(400, End::kGarbage), cut(700, End::kNoCloseNotify), partial(700)},
       1,
       {"bytes=400-", "bytes=700-"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    TlsFaultServer server(dir.path(), [&](std::size_t n, const std::string&) {
      return n < c.replies.size() ? c.replies[n] : whole;
    });
    Client client(server, 3);
    File file;
    Request request = get(server.URL() + "/file");
    file.attach(request);
    auto answer = client.session.Send(request);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->http_version, 11) << c.name;
    EXPECT_EQ(answer->attempts, static_cast<int>(c.replies.size())) << c.name;
    EXPECT_TRUE(file.bytes == kBody) << c.name << ": " << file.bytes.size() << " bytes";
    EXPECT_EQ(file.largest, kBody.size()) << c.name;
    EXPECT_EQ(file.rewinds, c.rewinds) << c.name;
    const auto heads = server.Heads();
    ASSERT_EQ(heads.size(), c.replies.size()) << c.name;
    EXPECT_EQ(heads[0].find("Range:"), std::string::npos) << c.name;
    for (std::size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_TRUE(hasLine(heads[i + 1], "Range: " + c.ranges[i])) << c.name << ": " << heads[i + 1];
      EXPECT_TRUE(hasLine(heads[i + 1], "If-Range: \"v1\"")) << c.name << ": " << heads[i + 1];
    }
    EXPECT_EQ(linesOf(client.warnings.str()).size(), c.replies.size() - 1)
        << c.name << ": " << client.warnings.str();
  }

  // Without retries a TLS error ends the download as a network failure.
  for (const End end : {End::kGarbage, End::kNoCloseNotify}) {
    TlsFaultServer server(dir.path(),
                          [&](std::size_t, const std::string&) { return cut(400, end); });
    Client client(server, 0);
    File file;
    Request request = get(server.URL() + "/file");
    file.attach(request);
    auto answer = client.session.Send(request);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), ErrorKind::kNetwork) << answer.error().text();
    EXPECT_EQ(file.bytes, kBody.substr(0, 400));
    EXPECT_EQ(server.Requests(), 1u);
    EXPECT_EQ(client.warnings.str(), "");
  }
}

TEST(HttpFaults, AnHttp2DownloadResetMidBodyResumesOrStartsOver) {
  // A resumed answer that starts at `first_byte`.
  const auto resumed = [](std::size_t first_byte) {
    H2Reply reply;
    reply.status = 206;
    reply.headers = {{"content-range", "bytes " + std::to_string(first_byte) + "-999/1000"}};
    reply.body = kBody.substr(first_byte);
    return reply;
  };
  H2Reply whole;
  whole.body = kBody;
  struct Case {
    const char* name;
    H2Reply second;
    int rewinds;
    bool ok;
  } const cases[] = {
      {"resumed", resumed(400), 0, true},
      {"Range ignored", whole, 1, true},
      // Bytes from elsewhere would corrupt the copy: the download fails and
      // keeps what it had.
      {"resumed at another byte", resumed(300), 0, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    TlsFaultServer server(dir.path(), [&](std::size_t n) {
      if (n > 0) return c.second;
      H2Reply first = fault(H2Reply::Fault::kReset, testing::kH2InternalError, 400);
      first.headers = {{"etag", "\"v1\""}};
      return first;
    });
    Client client(server, 3);
    File file;
    Request request = get(server.URL() + "/file");
    file.attach(request);
    auto answer = client.session.Send(request);
    EXPECT_EQ(server.Requests(), 2u) << c.name;
    EXPECT_EQ(server.Connections(), 1u) << c.name;
    EXPECT_EQ(file.rewinds, c.rewinds) << c.name;
    if (!c.ok) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().kind(), ErrorKind::kProtocol) << answer.error().text();
      EXPECT_TRUE(file.bytes == kBody.substr(0, 400)) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error().text();
    EXPECT_EQ(answer->status, 200) << c.name;
    EXPECT_EQ(answer->attempts, 2) << c.name;
    EXPECT_TRUE(file.bytes == kBody) << c.name << ": " << file.bytes.size() << " bytes";
    EXPECT_EQ(file.largest, kBody.size()) << c.name;
  }
}

}  // namespace
}  // namespace lumora::http

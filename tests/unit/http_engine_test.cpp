// The session's engine: many transfers at once on one thread, each with its
// own limits, over a bounded number of connections; HTTP/2 multiplexing
// through a real TLS proxy.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/private_ca.hpp"
#include "support/temp_dir.hpp"
#include "support/test_session.hpp"
#include "support/tls_proxy.hpp"

namespace lumora::http {
namespace {

using testing::FakeServer;
using testing::GetRequest;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;

// Answers GET /item/N with "item N".
void serveItems(FakeServer& server) {
  server.OnPrefix("GET", "/item/", [](const RecordedRequest& request) {
    return Reply{200, "item " + request.path.substr(6), "text/plain"};
  });
}

struct Fanout {
  std::vector<Transfer> transfers;
  int told = 0;
};

// Starts GET /item/0 .. /item/(count-1) on the session and runs them all.
Fanout fetchItems(Session& session, const std::string& base, int count) {
  Fanout fanout;
  for (int i = 0; i < count; ++i) {
    fanout.transfers.push_back(session.Start(GetRequest(base + "/item/" + std::to_string(i)),
                                             [&fanout](Result<Response>&) { ++fanout.told; }));
  }
  session.Run(fanout.transfers);
  return fanout;
}

TEST(HttpEngine, StalledTransfersTimeOutAloneAndTheFinishedOnesAreKept) {
  FakeServer server;
  Reply stalls{200, std::string(1000, 's')};
  stalls.stall_after = 0;
  server.On("GET", "/stalls", stalls);
  Reply drop;
  drop.drop = true;
  server.On("GET", "/drop", drop);
  serveItems(server);
  Session session;

  std::vector<std::string> order;  // paths in the order their transfers finished
  std::map<std::string, Transfer> transfers;
  auto start = [&](const std::string& path, long stall_ms) {
    Request request = GetRequest(server.URL() + path);
    request.stall_timeout_ms = stall_ms;
    transfers[path] =
        session.Start(request, [&order, path](Result<Response>&) { order.push_back(path); });
  };
  start("/stalls", 1500);
  start("/drop", 0);
  for (int i = 0; i < 4; ++i) start("/item/" + std::to_string(i), 1500);
  session.Run();

  ASSERT_EQ(order.size(), transfers.size());
  EXPECT_EQ(order.back(), "/stalls");  // the others never waited for it
  for (int i = 0; i < 4; ++i) {
    const Transfer& t = transfers["/item/" + std::to_string(i)];
    ASSERT_TRUE(t.Done());
    ASSERT_TRUE(t.Outcome()) << t.Outcome().error().text();
    EXPECT_EQ(t.Outcome()->body, "item " + std::to_string(i));
  }
  const auto& stalled = transfers["/stalls"].Outcome();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(stalled.error().text(),
            "Get \"" + server.URL() + "/stalls\": no data received for 1.5 s");
  const auto& dropped = transfers["/drop"].Outcome();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ErrorKind::kNetwork) << dropped.error().text();
}

TEST(HttpEngine, CompletionsMayStartMoreAndCancelledTransfersSayso) {
  FakeServer server;
  serveItems(server);
  Reply slow{200, "late"};
  slow.delay_ms = 30'000;  // ends when the server stops
  server.On("GET", "/slow", slow);
  Session session;

  Transfer second;
  Transfer first = session.Start(GetRequest(server.URL() + "/item/1"), [&](Result<Response>& outcome) {
    ASSERT_TRUE(outcome);
    second = session.Start(GetRequest(server.URL() + "/item/" + std::to_string(outcome->body.size())));
  });
  Transfer slowest = session.Start(GetRequest(server.URL() + "/slow"));
  const Transfer wanted[] = {first};
  session.Run(wanted);
  ASSERT_TRUE(first.Done());
  EXPECT_FALSE(slowest.Done());
  session.Run(std::span<const Transfer>(&second, 1));
  ASSERT_TRUE(second.Done() && second.Outcome());
  EXPECT_EQ(second.Outcome()->body, "item 6");

  // Send moves the others too, and a cancelled transfer ends at once.
  bool told = false;
  Transfer cancelled = session.Start(GetRequest(server.URL() + "/slow"),
                                     [&](Result<Response>& outcome) { told = !outcome; });
  session.Cancel(slowest);
  session.Cancel(cancelled);
  auto sent = session.Send(GetRequest(server.URL() + "/item/7"));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(told);
  ASSERT_TRUE(slowest.Done());
  EXPECT_EQ(slowest.Outcome().error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(slowest.Outcome().error().text(), "Get \"" + server.URL() + "/slow\": cancelled");
}

// One turn of a caller's event loop: it ends at the first outcome told, or
// when its time is up with nothing told, and moves the transfers either way.
TEST(HttpEngine, RunForEndsAtTheFirstOutcomeOrWhenItsTimeIsUp) {
  FakeServer server;
  Reply slow{200, "slow", "text/plain"};
  slow.delay_ms = 700;
  server.On("GET", "/slow", slow);
  serveItems(server);
  Session session;

  std::vector<std::string> told;
  const Transfer late = session.Start(GetRequest(server.URL() + "/slow"),
                                      [&](Result<Response>&) { told.push_back("slow"); });
  const Transfer soon = session.Start(GetRequest(server.URL() + "/item/1"),
                                      [&](Result<Response>&) { told.push_back("item"); });
  const auto began = std::chrono::steady_clock::now();
  session.RunFor(std::chrono::seconds(5));
  EXPECT_EQ(told, std::vector<std::string>{"item"});
  EXPECT_TRUE(soon.Done());
  EXPECT_FALSE(late.Done());

  session.RunFor(std::chrono::milliseconds(100));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(told.size(), 1u);
  EXPECT_LT(waited, std::chrono::milliseconds(650));

  session.RunFor(std::chrono::seconds(5));
  EXPECT_EQ(told, (std::vector<std::string>{"item", "slow"}));
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Outcome()->body, "slow");
  // With nothing left, it returns at once.
  session.RunFor(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
}

// A caller's other input waits in the same place as the transfers: RunFor
// with a descriptor returns as soon as it can be read, with transfers in
// flight or none, and otherwise when its time is up.
TEST(HttpEngine, RunForAlsoEndsWhenTheWatchedDescriptorCanBeRead) {
  FakeServer server;
  Reply slow{200, "slow", "text/plain"};
  slow.delay_ms = 3000;
  server.On("GET", "/slow", slow);
  Session session;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  // Nothing in flight: the descriptor alone.
  auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(session.RunFor(std::chrono::milliseconds(100), fds[0]));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(90));

  const Transfer late = session.Start(GetRequest(server.URL() + "/slow"));
  EXPECT_FALSE(session.RunFor(std::chrono::milliseconds(200), fds[0]));
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
  });
  began = std::chrono::steady_clock::now();
  EXPECT_TRUE(session.RunFor(std::chrono::seconds(5), fds[0]));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(2000));
  EXPECT_FALSE(late.Done());
  writer.join();
  // Still readable: it says so at once, and the transfer goes on to its end.
  EXPECT_TRUE(session.RunFor(std::chrono::seconds(5), fds[0]));
  session.Run();
  ASSERT_TRUE(late.Done());
  EXPECT_EQ(late.Outcome()->body, "slow");
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(HttpEngine, HundredConcurrentGetsOverPlainHttpUseAtMostEightConnections) {
  FakeServer server;
  serveItems(server);
  server.KeepAlive();
  std::set<int> ports;
  long opened = 0;
  {
    Session session;  // closes its connections before the server stops
    Fanout fanout = fetchItems(session, server.URL(), 100);
    EXPECT_EQ(fanout.told, 100);
    for (int i = 0; i < 100; ++i) {
      const auto& outcome = fanout.transfers[i].Outcome();
      ASSERT_TRUE(outcome) << outcome.error().text();
      EXPECT_EQ(outcome->body, "item " + std::to_string(i));
      EXPECT_EQ(outcome->http_version, 11);
      opened += outcome->connections_opened;
    }
  }
  for (const auto& request : server.Requests()) ports.insert(request.remote_port);
  EXPECT_EQ(server.Requests().size(), 100u);
  EXPECT_LE(ports.size(), 8u);
  EXPECT_GE(ports.size(), 2u);  // they did go in parallel
  EXPECT_EQ(opened, static_cast<long>(ports.size()));
}

// Requests beyond what the connections carry wait in the engine, and their
// time limits start only when they can be sent: two connections, six slow
// answers, each allowed a little more than one answer's time.
TEST(HttpEngine, ATimeLimitCountsFromSendingNotFromWaitingForAConnection) {
  FakeServer server;
  server.KeepAlive();
  std::atomic<int> at_once{0};
  std::atomic<int> most{0};
  server.OnPrefix("GET", "/slow/", [&](const RecordedRequest&) {
    const int now = ++at_once;
    most = std::max(most.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    --at_once;
    return Reply{200, "ok", "text/plain"};
  });
  SessionOptions options;
  options.max_host_connections = 2;
  {
    Session session(options);
    std::vector<Transfer> transfers;
    for (int i = 0; i < 6; ++i) {
      Request request = GetRequest(server.URL() + "/slow/" + std::to_string(i));
      request.timeout_ms = 900;
      transfers.push_back(session.Start(std::move(request)));
    }
    session.Run(transfers);
    for (const auto& transfer : transfers) {
      ASSERT_TRUE(transfer.Outcome()) << transfer.Outcome().error().text();
      EXPECT_EQ(transfer.Outcome()->status, 200);
    }
  }
  EXPECT_LE(most.load(), 2);
}

// A transfer cancelled while it waits for a connection never left, and says so.
TEST(HttpEngine, ACancelledWaitingTransferWasNotSent) {
  FakeServer server;
  server.KeepAlive();
  Reply slow{200, "ok", "text/plain"};
  slow.delay_ms = 300;
  server.On("POST", "/create", slow);
  SessionOptions options;
  options.max_host_connections = 1;
  Session session(options);
  int sent = 0;
  std::vector<Transfer> transfers;
  for (int i = 0; i < 2; ++i) {
    Request request;
    request.method = "POST";
    request.url = server.URL() + "/create";
    request.body = "{}";
    request.on_send = [&sent]() -> Status {
      ++sent;
      return {};
    };
    transfers.push_back(session.Start(std::move(request)));
  }
  session.RunFor(std::chrono::milliseconds(100));
  session.Cancel(transfers[1]);
  session.Run(transfers);
  ASSERT_TRUE(transfers[0].Outcome());
  ASSERT_FALSE(transfers[1].Outcome());
  EXPECT_TRUE(transfers[1].Outcome().error().NotSent());
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
}

// nghttpx in front of a fake server, on a private CA.
class HttpEngineTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::MakePrivateCA(dir_.path())) << "openssl failed";
    serveItems(backend_);
    backend_.KeepAlive();
    proxy_ = std::make_unique<testing::TlsProxy>(backend_.Port(), file("server.key"),
                                                 file("server.pem"));
  }
  std::string file(const char* name) const { return (dir_.path() / name).string(); }

  TempDir dir_;
  FakeServer backend_;
  std::unique_ptr<testing::TlsProxy> proxy_;
};

TEST_F(HttpEngineTls, HundredConcurrentGetsShareOneHttp2Connection) {
  SessionOptions options;
  options.ca_file = file("ca.pem");
  Session session(options);
  Fanout fanout = fetchItems(session, proxy_->URL(), 100);
  long opened = 0;
  for (int i = 0; i < 100; ++i) {
    const auto& outcome = fanout.transfers[i].Outcome();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_EQ(outcome->body, "item " + std::to_string(i));
    EXPECT_EQ(outcome->http_version, 2);
    opened += outcome->connections_opened;
  }
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(fanout.told, 100);
}

TEST_F(HttpEngineTls, HttpVersionVariableForcesHttp11) {
  testing::EnvMap env;
  env.Set("LUMORA_HTTP_VERSION", "1.1");
  SessionOptions options = SessionOptions::FromEnvironment(env, std::cerr);
  EXPECT_EQ(options.http_version, HttpVersion::kHttp11);
  options.ca_file = file("ca.pem");
  Session session(options);
  Fanout fanout = fetchItems(session, proxy_->URL(), 20);
  long opened = 0;
  for (const Transfer& t : fanout.transfers) {
    ASSERT_TRUE(t.Outcome()) << t.Outcome().error().text();
    EXPECT_EQ(t.Outcome()->http_version, 11);
    opened += t.Outcome()->connections_opened;
  }
  EXPECT_GE(opened, 2);
  EXPECT_LE(opened, 8);
  for (const char* value : {"", "2", "1.0", "x"}) {
    testing::EnvMap other;
    other.Set("LUMORA_HTTP_VERSION", value);
    EXPECT_EQ(SessionOptions::FromEnvironment(other, std::cerr).http_version,
              HttpVersion::kNegotiate)
        << value;
  }
}

}  // namespace
}  // namespace lumora::http

/*
 * Checks the emulator's handling of HTTP connections at the socket level. RawConnection lets each
 * test control exactly which requests share a connection and when answers are read. The tests
 * cover many requests kept alive on one connection, a thousand connections open and waiting at
 * once, and --drop-after-create, which creates a task but sends nothing back. Each test then reads
 * /emulator/counts to confirm what the server recorded.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <vector>

#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

// A creation body for the model the tests post to: one input whose params hold only a prompt.
std::string taskBody() {
  return json{{"model", "spark_dance_v2_0"},
              {"input", json::array({{{"params", {{"prompt", "a cat"}}}}})}}
      .dump();
}

TEST(Connections, OneConnectionCarriesManyRequests) {
  // With --task-seconds 0, a lookup made right after creation already sees the task completed.
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  RawConnection connection(emulator.port());
  ASSERT_TRUE(connection.Connected());
  // Creations and lookups alternate on the one connection, far past any small
  // per-connection request limit.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(connection.Send("POST", "/model/v1/generation/spark_dance_v2_0", tokens.api_key,
                                taskBody()))
        << "request " << i;
    // Waits at most ten seconds for each answer; an empty result means the server closed the
    // connection or stayed silent.
    const auto created = connection.Read(10);
    ASSERT_TRUE(created) << "the connection ended after " << i << " creations";
    ASSERT_EQ(created->status, 200) << created->body;
    const std::string id = json::parse(created->body)["id"];
    ASSERT_TRUE(connection.Send("GET", "/model/v1/generation/task/" + id, tokens.api_key));
    const auto found = connection.Read(10);
    ASSERT_TRUE(found) << "the connection ended after " << i << " lookups";
    EXPECT_EQ(json::parse(found->body)["status"], "completed");
  }
  // The counter records exactly one creation per pass of the loop, 100 in all.
  EXPECT_EQ(BodyOf(client->Get("/emulator/counts"))["created"], 100);
}

TEST(Connections, AThousandOpenAtOnceAreAllAnsweredPromptly) {
  constexpr int kConnections = 1000;
  // The test holds its own end of every connection.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises only the soft limit, and only when the hard limit allows it: 1100 descriptors for 1000
  // connections.
  if (files.rlim_cur < kConnections + 100 && files.rlim_max >= kConnections + 100) {
    files.rlim_cur = kConnections + 100;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  getrlimit(RLIMIT_NOFILE, &files);
  // A run without enough descriptors fails here rather than at some later connect.
  ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kConnections + 100))
      << "the test needs " << kConnections + 100 << " descriptors";

  EmulatorProcess emulator;
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    connections.push_back(std::make_unique<RawConnection>(emulator.port()));
    ASSERT_TRUE(connections.back()->Connected()) << "connection " << i;
  }
  // Every connection asks before any answer is read, and each stays open
  // afterwards: a server with a worker per open connection answers them all
  // only when it has a worker for each.
  for (auto& c : connections) ASSERT_TRUE(c->Send("GET", "/emulator/counts"));
  // One deadline covers all the reads, and each Read gets only the time left, so a slow server
  // cannot stretch the test to ten seconds per connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int answered = 0;
  for (auto& c : connections) {
    const double left =
        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
    const auto answer = c->Read(std::max(left, 0.0));
    if (answer && answer->status == 200) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
}

TEST(Connections, DropAfterCreateCreatesTheTaskAndAnswersNothing) {
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0", "--drop-after-create", "2"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const std::string endpoint = "/model/v1/generation/spark_dance_v2_0";

  // A kept-alive connection that has already carried an answer.
  RawConnection reused(emulator.port());
  ASSERT_TRUE(reused.Send("GET", "/emulator/counts"));
  ASSERT_TRUE(reused.Read(10));
  ASSERT_TRUE(reused.Send("POST", endpoint, tokens.api_key, taskBody()));
  std::size_t seen = 1;
  // seen starts at 1 so the check below proves Read wrote 0, not that it left the value alone.
  EXPECT_FALSE(reused.Read(10, &seen));
  EXPECT_EQ(seen, 0u) << "not a byte of an answer";

  // A new connection whose first request is the creation is dropped the same way.
  RawConnection fresh(emulator.port());
  ASSERT_TRUE(fresh.Send("POST", endpoint, tokens.api_key, taskBody()));
  seen = 1;
  EXPECT_FALSE(fresh.Read(10, &seen));
  EXPECT_EQ(seen, 0u);

  // Only the first two; refusals before the creation are not drops.
  const auto refused = client->Post(endpoint, Bearer("lk_unknown"), taskBody(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  const auto answered =
      client->Post(endpoint, Bearer(tokens.api_key), taskBody(), "application/json");
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);

  const json counts = BodyOf(client->Get("/emulator/counts"));
  // Three tasks were created, the two unanswered ones included, and only those two count as
  // dropped.
  EXPECT_EQ(counts["created"], 3) << counts.dump();
  EXPECT_EQ(counts["dropped"], 2) << counts.dump();
}

}  // namespace
}  // namespace lumora::emulator::testing

// Black-box tests of `task status` against a fake generation API.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

// Task lookups go under this prefix, with the ID percent-encoded onto the end. For example, the ID
// "a b" is expected to arrive as ".../task/a%20b".
const char kTaskPrefix[] = "/model/v1/generation/task/";

// This is a completed task with two output groups. The second image of the first group has an
// empty URL, so the text and url forms list only u1 and u2. The JSON form keeps the empty entry
// and the img_id.
const char kTwoGroups[] =
    R"({"id":"t1","status":"completed","model":"kirin_x","created_at":3,"output":[)"
    R"({"content":[{"type":"image","url":"u1"},{"type":"image","url":""}]},)"
    R"({"content":[{"type":"image","url":"u2","img_id":4}]}]})";

// The fixture comes from GenerationCommand, which supplies server_, env_, StoreAPIKey, Failure and
// the usage text used below.
class TaskStatusCommand : public GenerationCommand {};

TEST_F(TaskStatusCommand, PrintsTheTaskInEachOutputForm) {
  StoreAPIKey("K");
  // Each case gives the reply body, the extra flags placed after the ID, and the exact standard
  // output expected.
  struct Case {
    const char* body;
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {R"({"id":"t1","status":"in_progress","progress":0.3})",
       {},
       "Task:   t1\nStatus: in_progress\n"},
      {R"({"id":"t1","status":"failed","error":{"error_message":"boom"}})",
       {},
       "Task:   t1\nStatus: failed\nError:  boom\n"},
      {R"({"id":"t1","status":"failed","error":""})", {}, "Task:   t1\nStatus: failed\nError:  \n"},
      {R"({"id":"t1","status":"failed"})", {}, "Task:   t1\nStatus: failed\n"},
      {R"({"id":"t1","status":"running","error":"early"})", {}, "Task:   t1\nStatus: running\n"},
      {kTwoGroups, {}, "Task:   t1\nStatus: completed\nURL:    u1\nURL:    u2\n"},
      {kTwoGroups, {"--output", "Json"}, "Task:   t1\nStatus: completed\nURL:    u1\nURL:    u2\n"},
      {kTwoGroups, {"--output", "url"}, "u1\nu2\n"},
      {R"({"id":"t1","status":"running"})", {"--output", "url"}, ""},
      {kTwoGroups,
       {"--output", "json", "--dry-run"},
       "{\n"
       "  \"id\": \"t1\",\n"
       "  \"status\": \"completed\",\n"
       "  \"model\": \"kirin_x\",\n"
       "  \"output\": [\n"
       "    {\n"
       "      \"content\": [\n"
       "        {\n"
       "          \"type\": \"image\",\n"
       "          \"url\": \"u1\"\n"
       "        },\n"
       "        {\n"
       "          \"type\": \"image\",\n"
       "          \"url\": \"\"\n"
       "        }\n"
       "      ]\n"
       "    },\n"
       "    {\n"
       "      \"content\": [\n"
       "        {\n"
       "          \"type\": \"image\",\n"
       "          \"url\": \"u2\",\n"
       "          \"img_id\": 4\n"
       "        }\n"
       "      ]\n"
       "    }\n"
       "  ],\n"
       "  \"created_at\": 3\n"
       "}\n"},
  };
  // The requests are cleared on each pass, so the single-request check below counts only this run.
  for (const auto& c : cases) {
    server_.ClearRequests();
    // The route names the ID unescaped, while the raw target checked below must carry it as a%20b.
    server_.On("GET", std::string(kTaskPrefix) + "a b", Reply{200, c.body});
    std::vector<std::string> args = {"task", "status", "a b"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = env_.Run(args);
    // The body and standard error are streamed into the message so that a failing case can be
    // identified.
    EXPECT_EQ(result.exit_status, 0) << c.body << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out) << c.body;
    const auto requests = server_.Requests();
    // This is an ASSERT, so requests[0] is never read when nothing arrived.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, std::string(kTaskPrefix) + "a%20b");
    // The stored key travels as a bearer token, alongside the fixed source and agent headers.
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer K");
    EXPECT_EQ(requests[0].Header("x-source"), "cli");
    EXPECT_EQ(requests[0].Header("user-agent"), "lumora-cli/v0.0.16");
  }
}

// The first run has no stored key; it must fail with the usage text and send nothing. The later
// cases reuse the ID t9 with the key stored.
TEST_F(TaskStatusCommand, Failures) {
  auto no_key = env_.Run({"task", "status", "t9"});
  EXPECT_EQ(no_key.exit_status, 1);
  EXPECT_EQ(no_key.out, "");
  EXPECT_EQ(no_key.err, Failure(kNoAPIKey, kTaskStatusUsage));
  EXPECT_TRUE(server_.Requests().empty());

  StoreAPIKey("K");
  struct Case {
    Reply reply;
    std::string text;
  } cases[] = {
      {Reply{404, R"({"message":"m","error":"e"})"}, "failed to fetch task t9: HTTP 404: m"},
      {Reply{502, "<html>bad gateway</html>", "text/html"},
       "failed to fetch task t9: HTTP 502: <html>bad gateway</html>"},
      {Reply{200, R"({"id":"t9","error":7})"},
       "failed to fetch task t9: cannot read task record: member \"error\" is number, expected "
       "string or object"},
  };
  // Each pass replaces the reply on the same route. The request log is not checked here.
  for (const auto& c : cases) {
    server_.On("GET", std::string(kTaskPrefix) + "t9", c.reply);
    auto result = env_.Run({"task", "status", "t9"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Failure(c.text, kTaskStatusUsage));
  }
}

// An empty ID would look up the collection itself with the key attached; it
// is refused before anything is loaded or sent.
TEST_F(TaskStatusCommand, AnEmptyTaskIDIsRefusedBeforeAnyRequest) {
  // The prefix route would answer any lookup under the task path, so a stray request would succeed
  // silently. The empty request log at the end is what proves the refusal.
  StoreAPIKey("K");
  server_.OnPrefix("GET", kTaskPrefix, [](const RecordedRequest&) {
    return Reply{200, R"({"id":"x","status":"completed"})"};
  });
  // Both subcommands share the check. The usage line names whichever subcommand was run.
  for (const char* command : {"status", "wait"}) {
    const auto result = env_.Run({"task", command, ""});
    EXPECT_EQ(result.exit_status, 1) << command;
    EXPECT_EQ(result.out, "") << command;
    EXPECT_TRUE(result.err.starts_with("Error: task ID cannot be empty\nUsage:\n  lumora task " +
                                       std::string(command) + " <task_id> [flags]\n"))
        << result.err;
  }
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumora::testing

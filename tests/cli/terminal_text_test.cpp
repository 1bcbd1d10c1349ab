// Black-box tests: text from hostile services reaches the terminal only in a
// visible, escaped form, and task IDs cannot climb out of the task path.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace lumora::testing {
namespace {

// A screen clear, an OSC 52 clipboard write, an OSC 8 link, CR, BS and an
// 8-bit CSI, as a JSON string body (without quotes).
const std::string kEvilJSON =
    R"(\u001b[2J\u001b]52;c;cGF5bG9hZA==\u0007\u001b]8;;http://evil.test\u001b\\click)"
    R"(\u001b]8;;\u001b\\\r\bX\u009b31m)";
// The same text as a terminal must show it.
const std::string kEvilShown =
    R"(\x1b[2J\x1b]52;c;cGF5bG9hZA==\a\x1b]8;;http://evil.test\x1b\click\x1b]8;;\x1b\\r\bX\u009b31m)";

// Every C0 control other than newline and tab, DEL and every C1 control
// (raw byte or UTF-8 encoded) is absent from `text`.
::testing::AssertionResult HasNoRawControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Newline and tab are allowed because the output is line-based. DEL, 0x7f, counts as a
    // control.
    const bool c0 = (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f;
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f;
    // A byte in 0x80..0x9F counts as stray only when the byte before it is below 0x80. Inside a
    // multibyte UTF-8 sequence the preceding byte is at least 0x80, so ordinary text such as "文書"
    // passes.
    const bool stray =
        c >= 0x80 && c <= 0x9f && (i == 0 || static_cast<unsigned char>(text[i - 1]) < 0x80);
    // Only the first offending byte is reported, with its value, its offset and the whole text.
    if (c0 || c1 || stray) {
      return ::testing::AssertionFailure()
             << "raw control byte " << int(c) << " at " << i << " in: " << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// This wraps data in the status envelope used by the models and account services. For example,
// envelope("{}") gives {"status":{"code":0,"message":"ok"},"data":{}}; the account endpoints pass
// 200 as the code.
std::string envelope(const std::string& data, int code = 0) {
  return R"({"status":{"code":)" + std::to_string(code) + R"(,"message":"ok"},"data":)" + data +
         "}";
}

// One fake server plays every service; the credential file holds a key and a token.
class HostileText : public ::testing::Test {
 protected:
  // Every service URL points at one fake server, so a single route table plays all of them.
  void SetUp() override {
    for (const char* var : {"LUMORA_MODELS_URL", "LUMORA_GENERATION_URL", "LUMORA_VASKIR_PROXY_URL",
                            "LUMORA_BASE_URL", "LUMORA_VENTARO_URL"}) {
      env_.vars[var] = server_.URL();
    }
    // With the keychain turned off, the credentials are read from the config file written next.
    env_.vars["LUMORA_NO_KEYCHAIN"] = "1";
    WriteFile(env_.home() / ".config/lumora/config.yml", "api_key: K\nauth_token: T\n");
  }

  // Runs the command and checks that neither stream carries a raw control
  // character while standard output or error shows the escaped text.
  ProcessResult expectEscaped(const std::vector<std::string>& args, int status,
                              const std::string& shown = kEvilShown) {
    // The trace labels any failure with the first two arguments, such as "task status".
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    auto result = env_.Run(args);
    EXPECT_EQ(result.exit_status, status) << result.err;
    // Both streams are checked for raw controls. The escaped text may appear on either stream, so
    // the search runs over both joined together.
    EXPECT_TRUE(HasNoRawControls(result.out));
    EXPECT_TRUE(HasNoRawControls(result.err));
    EXPECT_NE((result.out + result.err).find(shown), std::string::npos)
        << "out: " << result.out << "\nerr: " << result.err;
    return result;
  }

  FakeServer server_;
  CommandEnv env_;
};

TEST_F(HostileText, ModelCommandsShowServerTextEscaped) {
  server_.On("GET", "/api/v1/skill/models",
             Reply{200, envelope(R"({"models":[{"id":"m)" + kEvilJSON + R"(","name":")" +
                                 kEvilJSON + R"(","type":"Video","description":")" + kEvilJSON +
                                 R"(","input_modalities":[")" + kEvilJSON +
                                 R"("]}],"total":1,"page":1,"page_size":20,"total_pages":1})")});
  // Input modalities are shown escaped. Output stays empty because the reply gives no output
  // modalities.
  const auto table = expectEscaped({"models", "list"}, 0);
  EXPECT_NE(table.out.find("  Input: " + kEvilShown + "  \u2192  Output: \n"), std::string::npos)
      << table.out;
  const auto ids = expectEscaped({"models", "list", "--output", "id"}, 0);
  EXPECT_EQ(ids.out, "m" + kEvilShown + "\n");

  server_.On(
      "GET", "/api/v1/skill/models/m1/spec",
      Reply{200, envelope(R"({"model_id":"m1","agent_prompt":"Use it.\n)" + kEvilJSON + R"("})")});
  // The agent prompt's JSON "\n" becomes a real newline, which is allowed. Everything after it is
  // shown escaped.
  const auto spec = expectEscaped({"models", "spec", "m1"}, 0);
  EXPECT_EQ(spec.out, "Use it.\n" + kEvilShown + "\n");

  // An error that quotes the service's words.
  server_.On("GET", "/api/v1/skill/models/m2/spec",
             Reply{200, R"({"status":{"code":500,"message":")" + kEvilJSON + R"("}})"});
  expectEscaped({"models", "spec", "m2"}, 1);
}

TEST_F(HostileText, TaskAndRunShowServerTextEscaped) {
  const std::string failed = R"({"id":"t)" + kEvilJSON + R"(","status":"failed","error":")" +
                             kEvilJSON + R"(","output":[{"content":[{"url":"https://cdn.test/)" +
                             kEvilJSON + R"("}]}]})";
  // The prefix route answers any task ID with the same failed record.
  server_.OnPrefix("GET", "/model/v1/generation/task/", [&](const RecordedRequest&) {
    return Reply{200, failed};
  });
  const auto status = expectEscaped({"task", "status", "t1"}, 0);
  // In the text form, the ID, the error string and the output URL are each escaped where they
  // appear.
  EXPECT_EQ(status.out, "Task:   t" + kEvilShown + "\nStatus: failed\nError:  " + kEvilShown +
                            "\nURL:    https://cdn.test/" + kEvilShown + "\n");
  const auto urls = expectEscaped({"task", "status", "t1", "--output", "url"}, 0);
  EXPECT_EQ(urls.out, "https://cdn.test/" + kEvilShown + "\n");
  // JSON output keeps the writer's own escapes.
  const auto json = env_.Run({"task", "status", "t1", "--output", "json"});
  EXPECT_EQ(json.exit_status, 0);
  EXPECT_EQ(json.out.find('\x1b'), std::string::npos);
  EXPECT_NE(json.out.find(R"("error": {
    "Message": "\u001b[2J\u001b]52;c;cGF5bG9hZA==\u0007\u001b]8;;http://evil.test\u001b\\click)"),
            std::string::npos)
      << json.out;

  // `run`: the task's failure reason, the submitted ID on standard error, and the URLs.
  server_.On("GET", "/api/v1/skill/models/m1/spec",
             Reply{200, envelope(R"({"model_id":"m1","api":{"endpoint":")" + server_.URL() +
                                 R"(/gen/m1","method":"POST"}})")});
  // The reply is held through a shared pointer, so the route registered once sees the later
  // reassignment. This lets the poll answer change without re-registering the route.
  auto poll_answer = std::make_shared<std::string>(failed);
  server_.OnPrefix("GET", "/gen/m1/task/", [poll_answer](const RecordedRequest&) {
    return Reply{200, *poll_answer};
  });
  // Submitting returns t1, and polling then reports the failed record. The run exits with status 1
  // and shows the failure reason escaped on standard error.
  server_.On("POST", "/gen/m1", Reply{200, R"({"id":"t1"})"});
  const auto run = expectEscaped({"run", "m1"}, 1);
  EXPECT_NE(run.err.find("Error: task t1 failed: " + kEvilShown + "\n"), std::string::npos)
      << run.err;

  *poll_answer =
      R"({"id":"t1","status":"completed","output":[{"content":[{"url":"https://cdn.test/)" +
      kEvilJSON + R"("}]}]})";
  // Once the poll reports completion, the url form prints the hostile URL escaped.
  const auto done = expectEscaped({"run", "m1", "--output", "url"}, 0);
  EXPECT_EQ(done.out, "https://cdn.test/" + kEvilShown + "\n");

  // The submitted ID itself is hostile. The announcement on standard error must show it escaped,
  // and the run is expected to exit with status 1.
  server_.On("POST", "/gen/m1", Reply{200, R"({"id":"t)" + kEvilJSON + R"("})"});
  const auto submitted = expectEscaped({"run", "m1", "--timeout", "1"}, 1);
  EXPECT_TRUE(submitted.err.starts_with("Task submitted: t" + kEvilShown + "\n")) << submitted.err;
}

TEST_F(HostileText, ImageCommandsShowServerTextEscaped) {
  server_.On("POST", "/lumora-cli-proxy-api/images/generations",
             Reply{200, R"({"data":[{"b64_json":"QUJD","revised_prompt":")" + kEvilJSON +
                            R"("}],"output_format":"png)" + kEvilJSON + R"("})"});
  server_.On("POST", "/internal/assets/upload/base64",
             Reply{200, R"({"cdn_url":"https://cdn.test/)" + kEvilJSON + R"("})"});
  // The base64 payload "QUJD" is reported by its length, 4. The revised prompt and the output
  // format come from the service and are shown escaped.
  const auto summary = expectEscaped({"images", "generate", "--prompt", "p"}, 0);
  EXPECT_EQ(summary.out, "Images: 1\nOutput format: png" + kEvilShown +
                             "\nImage 1 b64_json length: 4\nImage 1 revised prompt: " + kEvilShown +
                             "\n");
  // The url form prints the address returned by the upload route, not the image data.
  const auto urls = expectEscaped({"images", "generate", "--prompt", "p", "--output", "url"}, 0);
  EXPECT_EQ(urls.out, "https://cdn.test/" + kEvilShown + "\n");
}

TEST_F(HostileText, AccountCommandsShowServerTextEscaped) {
  server_.On("GET", "/api/v1/auth/me",
             Reply{200, envelope(R"({"user":{"email":"a)" + kEvilJSON + R"(@x.test","name":")" +
                                     kEvilJSON + R"("}})",
                                 200)});
  // The account envelope uses code 200. The email and the name are each shown escaped.
  const auto status = expectEscaped({"auth", "status"}, 0);
  EXPECT_EQ(status.out, "Logged in as a" + kEvilShown + "@x.test\nName: " + kEvilShown + "\n");

  // The login's address and code come from the service too.
  WriteFile(env_.home() / ".config/lumora/config.yml", "api_key: K\n");
  server_.On("POST", "/api/v1/cli/device/code",
             Reply{200, envelope(R"({"device_code":"D","user_code":"C)" + kEvilJSON +
                                     R"(","verification_uri":"https://app.test/)" + kEvilJSON +
                                     R"(","expires_in":30,"interval":1})",
                                 200)});
  // The token poll answers "expired", so the login exits with status 1 after printing the code it
  // was given.
  server_.On("POST", "/api/v1/cli/token", Reply{200, envelope(R"({"status":"expired"})", 200)});
  const auto login = expectEscaped({"auth", "login"}, 1);
  EXPECT_NE(login.out.find("\nCode: C" + kEvilShown + "\n"), std::string::npos) << login.out;
}

TEST_F(HostileText, SkillCommandsShowServerTextEscaped) {
  server_.On("GET", "/search",
             Reply{200, R"({"results":[{"slug":"s)" + kEvilJSON + R"(","displayName":")" +
                            kEvilJSON + R"(","description":")" + kEvilJSON +
                            R"("}],"nextCursor":"c)" + kEvilJSON + R"("})"});
  // The slug, the name, the description and the continuation cursor are all escaped in the result
  // listing.
  const auto find = expectEscaped({"skills", "find", "x"}, 0);
  EXPECT_NE(find.out.find("Found 1 result(s)\n\n" + kEvilShown + "\n  " + kEvilShown +
                          "\n  slug: • s" + kEvilShown +
                          "\n\n"
                          "To view more results, use: --cursor c" +
                          kEvilShown + "\n"),
            std::string::npos)
      << find.out;

  // A catalogue error echoes the body it got.
  server_.On("GET", "/search", Reply{500, "oops \x1b[2J\r\b", "text/plain"});
  expectEscaped({"skills", "list"}, 1, "oops \\x1b[2J\\r\\b");

  server_.On(
      "GET", "/skills/pdf",
      Reply{200, R"({"skill":{"slug":"pdf","displayName":")" + kEvilJSON + R"(","description":")" +
                     kEvilJSON + R"("},"latestVersion":{"version":"1)" + kEvilJSON + R"("}})"});
  server_.On("GET", "/skills/pdf/download",
             Reply{200, BuildZip({{"pdf/SKILL.md", "skill", false, 0, false}}), "application/zip"});
  // The name, the version and the description from the skill record are escaped in the install
  // header.
  const auto add = expectEscaped({"skills", "add", "pdf", "--yes"}, 0);
  EXPECT_NE(add.out.find("▸ " + kEvilShown + " v1" + kEvilShown + "\n  " + kEvilShown + "\n\n"),
            std::string::npos)
      << add.out;
}

// "." and ".." as task IDs are sent escaped, so that no request reaches the
// collection above the task (with the key on it).
TEST_F(HostileText, DotTaskIDsStayInsideTheTaskPath) {
  // The spec points run at /model/v1/generation/m1, so its polls go under m1/task/.
  server_.On("GET", "/api/v1/skill/models/m1/spec",
             Reply{200, envelope(R"({"model_id":"m1","api":{"endpoint":")" + server_.URL() +
                                 R"(/model/v1/generation/m1","method":"POST"}})")});
  struct Case {
    std::string id;
    std::string escaped;
  } const cases[] = {{".", "%2E"}, {"..", "%2E%2E"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    server_.ClearRequests();
    // Submitting returns the dot ID, so run polls using that same ID.
    server_.On("POST", "/model/v1/generation/m1", Reply{200, R"({"id":")" + c.id + R"("})"});
    // The prefix covers the whole generation path, so a request that escaped to a collection would
    // still succeed. Only the exact list of targets below catches it.
    server_.OnPrefix("GET", "/model/v1/generation/", [](const RecordedRequest&) {
      return Reply{200, R"({"id":"x","status":"completed"})"};
    });
    EXPECT_EQ(env_.Run({"task", "status", c.id}).exit_status, 0);
    EXPECT_EQ(env_.Run({"run", "m1"}).exit_status, 0);

    std::vector<std::string> gets;
    for (const auto& r : server_.Requests()) {
      // Spec lookups under /api/ are dropped, leaving only the task lookups.
      if (r.method == "GET" && !r.target.starts_with("/api/")) gets.push_back(r.target);
    }
    // Exactly two GETs are expected, in order: one from status and one from run, each ending in
    // the escaped dots.
    EXPECT_EQ(gets, (std::vector<std::string>{"/model/v1/generation/task/" + c.escaped,
                                              "/model/v1/generation/m1/task/" + c.escaped}));
  }
}

}  // namespace
}  // namespace lumora::testing

// Black-box tests of --jq on every command with a JSON output, and of the
// JSON forms of the skill listings and `auth status`. One fake server plays
// every service.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

// Spec, submit and poll routes for one model. The task route also answers `task status` and `task
// wait` directly.
const char kSpecPath[] = "/api/v1/skill/models/kirin_v2_6_i2v/spec";
const char kSubmitPath[] = "/model/v1/generation/kirin_v2_6_i2v";
const char kPollPath[] = "/model/v1/generation/kirin_v2_6_i2v/task/t1";
const char kTaskPath[] = "/model/v1/generation/task/t1";

// One output holding two content items. The second URL contains an escaped control character,
// which the --jq text output shows as the four characters \x1b rather than raw.
const char kTask[] =
    R"({"id":"t1","status":"completed","model":"kirin_v2_6_i2v","progress":1,"created_at":5,)"
    R"("output":[{"content":[{"type":"video","url":"https://cdn/v.mp4"},)"
    R"({"type":"image","url":"https://cdn/\u001b[31mred.png"}]}]})";

// A search page in the service's camelCase members, which the JSON output renames. The second
// result has no updatedAt, which comes out as 0.
const char kSearchPage[] =
    R"({"results":[{"slug":"pdf","displayName":"PDF <Tools>","description":"Read PDFs",)"
    R"("updatedAt":1700000000},{"slug":"xlsx","displayName":"Sheets","description":""}],)"
    R"("nextCursor":"p2"})";

// Extends the generation fixture with the skills-search and auth services, and registers a reply
// for every route, so any command with a JSON output can run to completion.
class JqCommand : public GenerationCommand {
 protected:
  void SetUp() override {
    GenerationCommand::SetUp();
    env_.vars["LUMORA_BASE_URL"] = server_.URL();
    env_.vars["LUMORA_VENTARO_URL"] = server_.URL();
    // Both a token and an API key are stored. auth status sends the token as the bearer, and its
    // JSON output must show neither.
    WriteFile(env_.home() / ".config/lumora/config.yml",
              "auth_token: tok-secret\napi_key: sk-secret\n");
    // total is 2^53 + 1, which a double cannot hold exactly, so the expression prints
    // 9007199254740992.
    server_.On("GET", "/api/v1/skill/models",
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{"models":[)"
                          R"({"id":"kirin_v1","name":"K <1>","type":"Video"},)"
                          R"({"id":"other","name":"O","type":"Image"}],)"
                          R"("total":9007199254740993,"page":1,"page_size":20,"total_pages":1}})"});
    server_.On("GET", kSpecPath,
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{)"
                          R"("model_id":"kirin_v2_6_i2v","api":{"endpoint":")" +
                              server_.URL() + kSubmitPath +
                              R"(","method":"POST"},"parameters":[)"
                              R"({"name":"prompt","type":"string","required":true}]}})"});
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
    server_.On("GET", kPollPath, Reply{200, kTask});
    server_.On("GET", kTaskPath, Reply{200, kTask});
    server_.On("POST", "/lumora-cli-proxy-api/images/generations",
               Reply{200, R"({"created":7,"data":[{"b64_json":"QUJD"},{"b64_json":"REVG"}]})"});
    server_.On("GET", "/search", Reply{200, kSearchPage});
    server_.On("GET", "/api/v1/auth/me",
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{"user":)"
                          R"({"email":"ada@example.com","account":"ada","name":"Ada"}}})"});
    // One installed skill whose front matter gives a version, for `skills installed`.
    WriteFile(env_.home() / ".agents/skills/pdf/SKILL.md",
              "---\nname: pdf\nversion: 1.2.0\n---\n# PDF\n");
  }

  // Passes text on standard input; batch reads its records from there when its file argument is
  // "-".
  ProcessResult Run(std::vector<std::string> args, std::string stdin_text = "") {
    return env_.Run(std::move(args), std::move(stdin_text));
  }
};

// Every command that has a JSON output takes --jq, in order (the task list
// reads the journal that `run` writes).
TEST_F(JqCommand, EveryJSONCommandPrintsTheResultsOfTheExpression) {
  // The order matters: `task list` reads the journal entry that the earlier `run` case wrote.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } const cases[] = {
      // Strings as text, one a line.
      {{"models", "list", "--jq", ".models[].id"}, "kling_v1\nother\n"},
      // A number past 2^53 is held as a double by the expression.
      {{"models", "list", "-q", ".total"}, "9007199254740992\n"},
      {{"models", "list", "--output", "json", "--jq", ".models[0] | {id, name}"},
       "{\"id\":\"kling_v1\",\"name\":\"K \\u003c1\\u003e\"}\n"},
      {{"models", "spec", "kling_v2_6_i2v", "--jq", ".parameters[0].name, .nothing"},
       "prompt\n\n"},
      {{"run", "kling_v2_6_i2v", "--param", "prompt=a cat", "--jq", ".output[0].content[].url"},
       "https://cdn/v.mp4\nhttps://cdn/\\x1b[31mred.png\n"},
      {{"task", "status", "t1", "--jq", ".status"}, "completed\n"},
      {{"task", "wait", "t1", "--jq", ".progress, (.output | length)"}, "1\n1\n"},
      {{"task", "list", "--jq", "map(.id)"}, "[\"t1\"]\n"},
      {{"images", "generate", "--prompt", "cat", "--jq", "[.data[].b64_json]"},
       "[\"QUJD\",\"REVG\"]\n"},
      {{"skills", "find", "pdf", "--jq", ".results[] | .slug"}, "pdf\nxlsx\n"},
      {{"skills", "list", "--jq", ".next_cursor, .results[1].updated_at"}, "p2\n0\n"},
      {{"skills", "installed", "--jq", ".[] | [.slug, .version]"}, "[\"pdf\",\"1.2.0\"]\n"},
      {{"auth", "status", "--jq", ".status, .email, .managed_runtime"},
       "logged_in\nada@example.com\n\n"},
  };
  for (const auto& c : cases) {
    // The label holds only the first two arguments, enough to tell the failing case apart.
    const std::string label = c.args[0] + " " + c.args[1];
    const auto r = Run(c.args);
    EXPECT_EQ(r.exit_status, 0) << label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << label;
  }
}

// A bad expression fails before anything is sent or paid for.
TEST_F(JqCommand, AnExpressionThatDoesNotCompileSendsNothing) {
  const std::vector<std::vector<std::string>> commands = {
      {"models", "list"},
      {"models", "spec", "kling_v2_6_i2v"},
      {"run", "kling_v2_6_i2v", "--param", "prompt=a cat"},
      {"run", "gpt-image-2", "--param", "prompt=a cat"},
      {"task", "status", "t1"},
      {"task", "wait", "t1"},
      {"task", "list", "--refresh"},
      {"images", "generate", "--prompt", "cat"},
      {"skills", "find", "pdf"},
      {"skills", "list"},
      {"skills", "installed"},
      {"auth", "status"},
  };
  // libjq's own compile messages, checked as a prefix of standard error; the second expression
  // names a function this libjq does not define.
  const std::pair<std::string, std::string> expressions[] = {
      {".[", "syntax error, unexpected $end (Unix shell quoting issues?) at <top-level>, line 1"},
      {"pick(.a)", "pick/1 is not defined at <top-level>, line 1"},
  };
  // args is copied on each pass so that --jq can be appended and then removed for each expression.
  for (auto args : commands) {
    for (const auto& [expression, message] : expressions) {
      server_.ClearRequests();
      args.push_back("--jq");
      args.push_back(expression);
      const auto r = Run(args);
      // Restores the base command so that the next expression starts from the same arguments.
      args.resize(args.size() - 2);
      const std::string label = args[0] + " " + args[1] + " " + expression;
      EXPECT_EQ(r.exit_status, 1) << label;
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(r.err.starts_with("Error: invalid --jq expression: " + message + "\n"))
          << label << "\n"
          << r.err;
      // No requests at all, even from commands that normally fetch first, so the expression is
      // compiled before any network call.
      EXPECT_EQ(server_.Requests().size(), 0u) << label;
    }
  }
}

TEST_F(JqCommand, AnotherOutputFormIsRefusedBeforeAnyRequest) {
  // Each combination of flags is refused before any request, and the message names the flag to
  // leave out.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"run", "kling_v2_6_i2v", "--param", "prompt=x", "--output", "url", "--jq", ".id"},
       "--jq works on the JSON output: leave out --output url"},
      {{"images", "generate", "--prompt", "x", "--output", "url", "-q", "."},
       "--jq works on the JSON output: leave out --output url"},
      {{"task", "status", "t1", "--output", "url", "--jq", "."},
       "--jq works on the JSON output: leave out --output url"},
      {{"models", "list", "--output", "id", "--jq", "."},
       "--jq works on the JSON output: leave out --output id"},
      {{"run", "kling_v2_6_i2v", "--param", "prompt=x", "--no-wait", "--jq", ".id"},
       "--jq needs the finished task: leave out --no-wait, which prints only the task ID"},
      {{"skills", "find", "-i", "--jq", "."},
       "--interactive picks a skill on the terminal: leave out --output and --jq"},
  };
  for (const auto& [args, message] : cases) {
    server_.ClearRequests();
    const auto r = Run(args);
    EXPECT_EQ(r.exit_status, 1) << message;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + message + "\n")) << r.err;
    EXPECT_EQ(server_.Requests().size(), 0u) << message;
  }
}

// An expression that fails on the output: the results made before it are
// printed and the command fails. A paid result is never withheld.
TEST_F(JqCommand, AnExpressionThatFailsOnTheOutput) {
  // The first model yields .id, then .name.x fails on a string, so only "kling_v1" is printed
  // before the error.
  auto r = Run({"models", "list", "--jq", ".models[] | .id, .name.x"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "kling_v1\n");
  EXPECT_TRUE(r.err.starts_with(
      "Error: --jq expression failed: Cannot index string with string \"x\"\n"))
      << r.err;

  // .data[0] is printed compactly, then error("no") fails. Because the picture was paid for, the
  // whole answer follows, indented.
  r = Run({"images", "generate", "--prompt", "cat", "--jq", ".data[0], error(\"no\")"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "{\"b64_json\":\"QUJD\"}\n"
            "{\n  \"created\": 7,\n  \"data\": [\n    {\n      \"b64_json\": \"QUJD\"\n    },\n"
            "    {\n      \"b64_json\": \"REVG\"\n    }\n  ]\n}\n");
  // The pictures were kept first (one "Saved:" line each), then the failure.
  const auto failure = r.err.find(
      "Error: --jq expression failed: no\n"
      "  Hint: the result was paid for, so it is printed whole above\n");
  ASSERT_NE(failure, std::string::npos) << r.err;
  // Standard error starts with a "Saved:" line and has at least one more before the failure text,
  // one for each of the two pictures.
  EXPECT_EQ(r.err.substr(0, failure).find("Saved: "), 0u) << r.err;
  EXPECT_NE(r.err.substr(0, failure).find("\nSaved: "), std::string::npos) << r.err;
}

TEST_F(JqCommand, BatchFiltersEachFinalRecord) {
  // One JSONL record on standard input. The expression filters each final record on standard
  // output, and an interval of 1 keeps polling short.
  const auto r = Run({"batch", "-", "--results", (env_.home() / "r.jsonl").string(), "--jq",
                      "[.id, .status, .outputs[0]]", "--poll-interval", "1"},
                     R"({"id":"a","model":"kling_v2_6_i2v","params":{"prompt":"x"}})"
                     "\n");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "[\"a\",\"succeeded\",\"https://cdn/v.mp4\"]\n");
  // The results file keeps the whole records.
  EXPECT_NE(ReadFile(env_.home() / "r.jsonl").find("\"outputs\":[\"https://cdn/v.mp4\""),
            std::string::npos);
}

// The JSON forms of the listings that had none, member by member.
TEST_F(JqCommand, SkillListingsInJSON) {
  const std::string page =
      "{\n"
      "  \"results\": [\n"
      "    {\n"
      "      \"slug\": \"pdf\",\n"
      "      \"display_name\": \"PDF \\u003cTools\\u003e\",\n"
      "      \"description\": \"Read PDFs\",\n"
      "      \"updated_at\": 1700000000\n"
      "    },\n"
      "    {\n"
      "      \"slug\": \"xlsx\",\n"
      "      \"display_name\": \"Sheets\",\n"
      "      \"description\": \"\",\n"
      "      \"updated_at\": 0\n"
      "    }\n"
      "  ],\n"
      "  \"next_cursor\": \"p2\"\n"
      "}\n";
  // find and list read the same search route and print the same page.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"skills", "find", "pdf", "--output", "json"},
        std::vector<std::string>{"skills", "list", "--output", "json"}}) {
    const auto r = Run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, page) << args[1];
  }

  // With no nextCursor in the answer, next_cursor is written as null rather than left out.
  server_.On("GET", "/search", Reply{200, R"({"results":[]})"});
  auto r = Run({"skills", "find", "nothing", "--output", "json"});
  EXPECT_EQ(r.out, "{\n  \"results\": [],\n  \"next_cursor\": null\n}\n");
  r = Run({"skills", "list", "--output", "yaml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: unsupported output format \"yaml\"\n")) << r.err;

  // bare has no SKILL.md, so its version is null and its agents list is empty. pdf is linked into
  // a second agent's skills directory, so that agent appears in pdf's agents list.
  fs::create_directories(env_.home() / ".claude/skills");
  fs::create_directories(env_.home() / ".agents/skills/bare");
  fs::create_symlink(env_.home() / ".agents/skills/pdf", env_.home() / ".claude/skills/pdf");
  r = Run({"skills", "installed", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n"
            "  {\n"
            "    \"slug\": \"bare\",\n"
            "    \"version\": null,\n"
            "    \"path\": \"" +
                (env_.home() / ".agents/skills/bare").string() +
                "\",\n"
                "    \"agents\": []\n"
                "  },\n"
                "  {\n"
                "    \"slug\": \"pdf\",\n"
                "    \"version\": \"1.2.0\",\n"
                "    \"path\": \"" +
                (env_.home() / ".agents/skills/pdf").string() +
                "\",\n"
                "    \"agents\": [\n"
                "      {\n"
                "        \"name\": \"claude-code\",\n"
                "        \"display_name\": \"Claude Code\"\n"
                "      }\n"
                "    ]\n"
                "  }\n"
                "]\n");
}

TEST_F(JqCommand, AuthStatusInJSONNeverShowsACredential) {
  const std::string logged_in =
      "{\n"
      "  \"status\": \"logged_in\",\n"
      "  \"managed_runtime\": null,\n"
      "  \"credential_source\": null,\n"
      "  \"email\": \"ada@example.com\",\n"
      "  \"account\": \"ada\",\n"
      "  \"name\": \"Ada\"\n"
      "}\n";
  auto r = Run({"auth", "status", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, logged_in);
  // The token, not the API key, is the bearer sent to the auth service.
  EXPECT_EQ(server_.Requests().back().Header("authorization"), "Bearer tok-secret");

  // An HTTP 200 whose envelope carries code 401 is reported as token_invalid, with exit status 0
  // and null identity members.
  server_.On("GET", "/api/v1/auth/me", Reply{200, R"({"status":{"code":401,"message":"expired"}})"});
  r = Run({"auth", "status", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"status\": \"token_invalid\",\n  \"managed_runtime\": null,\n"
            "  \"credential_source\": null,\n  \"email\": null,\n  \"account\": null,\n"
            "  \"name\": null\n}\n");

  // With only an API key and no token, the status is not_logged_in.
  WriteFile(env_.home() / ".config/lumora/config.yml", "api_key: sk-secret\n");
  r = Run({"auth", "status", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\n  \"status\": \"not_logged_in\",\n")) << r.out;

  // With the managed-runtime variable set, the status is "managed" and the runtime is named. No
  // output contains the substring "secret" that every stored credential here holds.
  env_.vars["VASKIR_EXEC_TOKEN"] = "managed-secret";
  r = Run({"auth", "status", "--jq", "."});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"status\":\"managed\",\"managed_runtime\":\"")) << r.out;
  EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// libjq is loaded only when an expression is given.
TEST_F(JqCommand, TheLibraryIsLoadedOnlyForAnExpression) {
  // LD_DEBUG=libs makes the glibc loader log the libraries it loads to standard error, so an
  // absent "libjq" shows the library was not loaded.
  env_.vars["LD_DEBUG"] = "libs";
  auto r = Run({"version"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.find("libjq"), std::string::npos) << r.err;
  r = Run({"task", "list", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err.find("libjq"), std::string::npos) << r.err;
  r = Run({"task", "list", "--jq", "length"});
  EXPECT_EQ(r.exit_status, 0);
  // The same command with an expression does load it, which also shows the log above would have
  // named it.
  EXPECT_NE(r.err.find("libjq.so.1"), std::string::npos);
}

}  // namespace
}  // namespace lumora::testing

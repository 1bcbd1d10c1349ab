// Black-box tests: JSON nested tens or hundreds of thousands of levels deep,
// in a service's answer or in a --param value, ends in a clear error (or, when
// shallow enough, in bounded output), never in a crash.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string envelope(const std::string& data) {
  return R"({"status":{"code":0,"message":"ok"},"data":)" + data + "}";
}

class DeepNesting : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"LUMORA_MODELS_URL", "LUMORA_GENERATION_URL", "LUMORA_VASKIR_PROXY_URL",
                            "LUMORA_BASE_URL", "LUMORA_VENTARO_URL"}) {
      env_.vars[var] = server_.URL();
    }
    env_.vars["LUMORA_NO_KEYCHAIN"] = "1";
    WriteFile(env_.home() / ".config/lumora/config.yml", "api_key: K\nauth_token: T\n");
  }

  // Runs the command and checks that it ended by itself, quickly, with the
  // expected status and with small output.
  // A status of -1 leaves the status unchecked.
  ProcessResult run(const std::vector<std::string>& args, int status) {
    const auto start = std::chrono::steady_clock::now();
    auto result = env_.Run(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.signal, 0) << "killed by signal " << result.signal;
    if (status != -1) EXPECT_EQ(result.exit_status, status) << result.err.substr(0, 500);
    EXPECT_NE(result.exit_status, -1);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_LT(result.out.size() + result.err.size(), std::size_t{8} << 20);
    return result;
  }

  // The first line on standard error.
  static std::string firstErrorLine(const ProcessResult& result) {
    return result.err.substr(0, result.err.find('\n'));
  }

  FakeServer server_;
  CommandEnv env_;
};

// Beyond the parser's cap of 10,000 levels the answer is refused as JSON;
// below it, a value that a record would keep is refused by the record.
TEST_F(DeepNesting, DeepAnswersFailWithAClearError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* path;
    std::string (*body)(const std::string& deep);
    std::string kept_error;      // the first line for 5,000 levels
    std::string too_deep_error;  // the start of the first line beyond the parser's cap
  };
  const Case cases[] = {
      {"task record",
       {"task", "status", "t1", "--output", "json"},
       "/model/v1/generation/task/t1",
       [](const std::string& deep) {
         return R"({"id":"t1","status":"completed","usage":{"extra_info":{"a":)" + deep + "}}}";
       },
       "Error: failed to fetch task t1: cannot read task record: member \"extra_info\" nests "
       "deeper than 1000 levels",
       "Error: failed to fetch task t1: invalid JSON: JSON nested too deeply (more than 10000 "
       "levels)"},
      {"model spec",
       {"models", "spec", "m1"},
       "/api/v1/skill/models/m1/spec",
       [](const std::string& deep) {
         return envelope(R"({"model_id":"m1","parameters":[{"name":"p","example":)" + deep + "}]}");
       },
       "Error: failed to fetch spec for \"m1\": json: member \"parameters\" of ModelSpec nests "
       "deeper than 1000 levels",
       "Error: failed to fetch spec for \"m1\": unexpected response: "},
      {"image answer",
       {"images", "generate", "--prompt", "p"},
       "/lumora-cli-proxy-api/images/generations",
       [](const std::string& deep) {
         return R"({"data":[{"b64_json":"QUJD"}],"usage":)" + deep + "}";
       },
       "Error: generation request failed: cannot read image response: member \"usage\" nests "
       "deeper than 1000 levels",
       "Error: generation request failed: invalid JSON"},
  };
  for (const std::size_t depth : {5'000u, 20'000u, 300'000u}) {
    const std::string deep = nested(depth);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(depth));
      server_.On(c.args[0] == "images" ? "POST" : "GET", c.path, Reply{200, c.body(deep)});
      const auto result = run(c.args, 1);
      if (depth < 10'000) {
        EXPECT_EQ(firstErrorLine(result), c.kept_error);
      } else {
        EXPECT_TRUE(firstErrorLine(result).starts_with(c.too_deep_error))
            << firstErrorLine(result).substr(0, 300);
      }
      EXPECT_EQ(result.out, "");
    }
  }
}

// Other commands refuse such answers too, or read past them; none may crash.
TEST_F(DeepNesting, DeepAnswersOfOtherCommandsFailCleanly) {
  for (const std::size_t depth : {20'000u, 300'000u}) {
    SCOPED_TRACE(depth);
    const std::string deep = nested(depth);
    server_.On("GET", "/search", Reply{200, R"({"results":[],"junk":)" + deep + "}"});
    EXPECT_EQ(firstErrorLine(run({"skills", "find", "x"}, 1)),
              "Error: parse response failed: JSON nested too deeply (more than 10000 levels)");

    server_.On("GET", "/api/v1/skill/models", Reply{200, envelope(deep)});
    EXPECT_TRUE(
        firstErrorLine(run({"models", "list"}, 1)).starts_with("Error: failed to fetch models: "));

    server_.On("GET", "/api/v1/auth/me",
               Reply{200, R"({"status":{"code":200,"message":"ok"},"data":{"user":{"email":"a@x",)"
                          R"("extra":)" +
                              deep + "}}}"});
    EXPECT_FALSE(run({"auth", "status"}, -1).out.starts_with("Logged in"));
  }
  // Below the parser's cap, a deep member that no record keeps is skipped.
  server_.On("GET", "/api/v1/auth/me",
             Reply{200, R"({"status":{"code":200,"message":"ok"},"data":{"user":{"email":"a@x",)"
                        R"("extra":)" +
                            nested(9'000) + "}}}"});
  EXPECT_EQ(run({"auth", "status"}, 0).out, "Logged in as a@x\n");
}

// The deepest value a record keeps is still shown, in small output.
TEST_F(DeepNesting, TheDeepestKeptValueIsShown) {
  server_.On("GET", "/model/v1/generation/task/t1",
             Reply{200, R"({"id":"t1","status":"completed","usage":{"extra_info":{"a":)" +
                            nested(999) + "}}}"});
  const auto result = run({"task", "status", "t1", "--output", "json"}, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find("\"extra_info\": {\n      \"a\": [\n"), std::string::npos);
  EXPECT_LT(result.out.size(), std::size_t{4} << 20);
}

TEST_F(DeepNesting, DeepParamValuesFailWithAClearError) {
  server_.On("GET", "/api/v1/skill/models/m1/spec",
             Reply{200, envelope(R"({"model_id":"m1","api":{"endpoint":")" + server_.URL() +
                                 R"(/gen","method":"POST"},"parameters":[)"
                                 R"({"name":"content","type":"array"}]})")});
  // A single argument is limited to 128 KiB by the kernel, so 60,000 levels is
  // about the deepest value a command line can carry.
  for (const std::size_t depth : {1'001u, 5'000u, 20'000u, 60'000u}) {
    SCOPED_TRACE(depth);
    const auto result = run({"run", "m1", "--param", "content=" + nested(depth)}, 1);
    EXPECT_EQ(
        firstErrorLine(result),
        "Error: invalid value for parameter \"content\": JSON nested deeper than 1000 levels");
    EXPECT_LT(result.err.size(), 4096u);
  }
  for (const auto& r : server_.Requests()) EXPECT_NE(r.path, "/gen");
}

}  // namespace
}  // namespace lumora::testing

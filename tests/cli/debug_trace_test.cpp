// The request trace of LUMORA_DEBUG: which values turn it on, and the bodies
// it shows with every credential masked.

#include <gtest/gtest.h>

#include <string>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

const char kSpecPath[] = "/api/v1/skill/models/kirin_x/spec";
const char kSubmitPath[] = "/model/v1/generation/kirin_x";
const char kPollPath[] = "/model/v1/generation/kirin_x/task/t1";

class DebugTrace : public GenerationCommand {
 protected:
  void SetUp() override {
    GenerationCommand::SetUp();
    StoreAPIKey(kKey);
    server_.On(
        "GET", kSpecPath,
        Reply{200, R"({"status":{"code":0},"data":{"model_id":"kirin_x","api":{)"
                   R"("endpoint":")" +
                       server_.URL() + kSubmitPath +
                       R"(","method":"POST"},"parameters":[{"name":"prompt","type":"string"}]}})"});
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
    // An answer that carries credentials and a picture, as some services do.
    server_.On(
        "GET", kPollPath,
        Reply{200,
              R"({"id":"t1","status":"completed","api_key":")" + std::string(kKey) +
                  R"(","access_token":")" + kOther + R"(","refresh_token":")" + kOther +
                  R"(","token":")" + kOther + R"(","b64_json":")" + std::string(3000, 'Q') +
                  R"(","output":[{"content":[{"type":"image","url":"https://cdn/i.png"}]}]})"});
  }

  static constexpr const char* kKey = "ZQXJKVWPZQXJ";
  static constexpr const char* kOther = "YWGMBHYWGMBH";
};

TEST_F(DebugTrace, OneTrueAndApiShowBodiesWithCredentialsMasked) {
  for (const char* value : {"1", "true", "api"}) {
    env_.vars["LUMORA_DEBUG"] = value;
    const auto run = env_.Run({"run", "kirin_x", "--param", "prompt=a traced cat"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string& trace = run.err;
    for (const std::string& line : {
             std::string("[api] POST ") + server_.URL() + kSubmitPath + "\n",
             std::string("[api] > {\"model\":\"kirin_x\""),
             std::string("a traced cat"),
             std::string("[api] < {\"id\":\"t1\",\"status\":\"completed\",\"api_key\":\"[masked]\","
                         "\"access_token\":\"[masked]\",\"refresh_token\":\"[masked]\","
                         "\"token\":\"[masked]\",\"b64_json\":\"[base64, 3000 bytes]\""),
         }) {
      EXPECT_NE(trace.find(line), std::string::npos) << value << ": " << line << "\nin\n" << trace;
    }
    EXPECT_EQ(trace.find("warning"), std::string::npos) << trace;
    // No three characters of a credential in a row, anywhere.
    for (const std::string secret : {kKey, kOther}) {
      for (std::size_t i = 0; i + 3 <= secret.size(); ++i) {
        EXPECT_EQ(trace.find(secret.substr(i, 3)), std::string::npos)
            << value << ": " << secret.substr(i, 3) << "\n"
            << trace;
      }
    }
  }
}

TEST_F(DebugTrace, AnUnknownValueWarnsOnceAndTracesNothing) {
  env_.vars["LUMORA_DEBUG"] = "verbose";
  const auto run = env_.Run({"run", "kirin_x", "--param", "prompt=x"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const std::string warning =
      "warning: LUMORA_DEBUG: unknown value \"verbose\" (use 1, true or api)\n";
  EXPECT_TRUE(run.err.starts_with(warning)) << run.err;
  EXPECT_EQ(run.err.find(warning, 1), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("[api]"), std::string::npos) << run.err;

  env_.vars["LUMORA_DEBUG"] = "0";
  EXPECT_EQ(env_.Run({"run", "kirin_x", "--param", "prompt=x"}).err.find("LUMORA_DEBUG"),
            std::string::npos);
}

}  // namespace
}  // namespace lumora::testing

// The request trace of LUMORA_DEBUG: which values turn it on, and the bodies
// it shows with every credential masked.

#include <gtest/gtest.h>

#include <string>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

// Runs commands with LUMORA_DEBUG set to various values and checks what the request trace and
// error text on standard error, and standard output, show. The DebugTrace fixture stores kKey as
// the API key and serves a poll answer that echoes kKey and kOther under four credential-like
// member names, along with a 3000-character b64_json value. Tests then require "[masked]" or a
// size summary where those values stood, and search the output for any fragment of either
// credential. Later tests replace the fixture's replies with error answers that echo the
// credentials.
const char kSpecPath[] = "/api/v1/skill/models/kirin_x/spec";
const char kSubmitPath[] = "/model/v1/generation/kirin_x";
const char kPollPath[] = "/model/v1/generation/kirin_x/task/t1";

class DebugTrace : public GenerationCommand {
 protected:
  void SetUp() override {
    GenerationCommand::SetUp();
    StoreAPIKey(kKey);
    // The spec declares a single string parameter, prompt.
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

  // The tests search for every three-character slice of these values, so a slice that turned up in
  // ordinary output would also fail them.
  static constexpr const char* kKey = "ZQXJKVWPZQXJ";
  static constexpr const char* kOther = "YWGMBHYWGMBH";
};

TEST_F(DebugTrace, OneTrueAndApiShowBodiesWithCredentialsMasked) {
  // Each accepted value must give the same trace.
  for (const char* value : {"1", "true", "api"}) {
    env_.vars["LUMORA_DEBUG"] = value;
    const auto run = env_.Run({"run", "kirin_x", "--param", "prompt=a traced cat"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string& trace = run.err;
    // Expected pieces: the POST line with the full URL, the request body starting with the model,
    // the prompt text, and the answer with the four credentials masked and b64_json replaced by
    // its length.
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
    // An accepted value prints no warning.
    EXPECT_EQ(trace.find("warning"), std::string::npos) << trace;
    // No three characters of a credential in a row, anywhere.
    for (const std::string secret : {kKey, kOther}) {
      // A twelve-character value has ten slices of three, at positions 0 through 9.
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
  // Searching again from position 1 shows the warning at the start is the only one.
  EXPECT_EQ(run.err.find(warning, 1), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("[api]"), std::string::npos) << run.err;

  // "0" turns tracing off without any mention of LUMORA_DEBUG.
  env_.vars["LUMORA_DEBUG"] = "0";
  EXPECT_EQ(env_.Run({"run", "kirin_x", "--param", "prompt=x"}).err.find("LUMORA_DEBUG"),
            std::string::npos);
}

// A server that echoes the credentials in use: every text the program
// prints shows "[masked]" in their place, with the trace on or off, wherever
// they stand: in an error's words, under any member name, inside arrays.
TEST_F(DebugTrace, CredentialsEchoedByTheServerAreMaskedEverywhere) {
  WriteFile(env_.home() / ".config/lumora/config.yml",
            std::string("api_key: ") + kKey + "\nauth_token: " + kOther + "\n");
  const std::string text_echo = std::string("invalid key ") + kKey + " for this account";
  const std::string json_echo = std::string(R"({"message":"invalid key )") + kKey +
                                R"(","seen":[")" + kKey + R"(",")" + kOther +
                                R"("],"detail":{"values":[")" + kOther + R"("]}})";
  // An empty debug value means the trace is off; error is the text expected after "failed to fetch
  // task t1: ".
  struct Case {
    const char* debug;
    std::string body;
    std::string error;  // what the error line holds
  } const cases[] = {
      {"", text_echo, "HTTP 401: invalid key [masked] for this account\n"},
      {"api", text_echo, "HTTP 401: invalid key [masked] for this account\n"},
      {"api", json_echo, "HTTP 401: invalid key [masked]\n"},
  };
  for (const auto& c : cases) {
    // The lookup path answers 401 with this case's body.
    server_.On("GET", "/model/v1/generation/task/t1", Reply{401, c.body});
    env_.vars["LUMORA_DEBUG"] = c.debug;
    const auto run = env_.Run({"task", "status", "t1"});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find("Error: failed to fetch task t1: " + c.error), std::string::npos)
        << run.err;
    if (*c.debug != '\0') {
      EXPECT_NE(run.err.find("[api] < 401"), std::string::npos) << run.err;
      // With the trace on, the JSON body must appear with every credential masked, in nested
      // objects and arrays alike.
      if (c.body == json_echo) {
        EXPECT_NE(run.err.find(R"([api] < {"message":"invalid key [masked]","seen":["[masked]",)"
                               R"("[masked]"],"detail":{"values":["[masked]"]}})"),
                  std::string::npos)
            << run.err;
      }
    }
    // kOther is configured as auth_token, so it must be masked as well as the API key.
    for (const char* secret : {kKey, kOther}) {
      EXPECT_EQ(run.err.find(secret), std::string::npos) << c.debug << "\n" << run.err;
      EXPECT_EQ(run.out.find(secret), std::string::npos) << c.debug << "\n" << run.out;
    }
  }
}

// A batch record keeps the service's words, with the key masked, on
// standard output and in the results file.
TEST_F(DebugTrace, BatchRecordsMaskTheKey) {
  // The submission fails with 400, and the error message echoes the key.
  server_.On("POST", kSubmitPath,
             Reply{400, std::string(R"({"error":{"message":"key )") + kKey + R"( is not valid"}})"});
  const auto input = env_.home() / "tasks.jsonl";
  const auto results = env_.home() / "results.jsonl";
  WriteFile(input, R"({"id":"a","model":"kirin_x","params":{"prompt":"a cat"}})"
                   "\n");
  const auto run = env_.Run({"batch", input.string(), "--results", results.string()});
  // The failed record makes the batch exit with status 1, after exactly one submission attempt.
  EXPECT_EQ(run.exit_status, 1) << run.err;
  EXPECT_EQ(RequestsTo(kSubmitPath).size(), 1u);
  const std::string file = ReadFile(results);
  EXPECT_NE(file.find("key [masked] is not valid"), std::string::npos) << file;
  EXPECT_NE(run.out.find("key [masked] is not valid"), std::string::npos) << run.out;
  // The key must be absent from the results file, standard output and standard error.
  for (const std::string& text : {file, run.out, run.err}) {
    EXPECT_EQ(text.find(kKey), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace lumora::testing

/*
 * Tests that the emulator's state directory survives restarts. One instance logs in, creates
 * twenty tasks and uploads a picture. Later instances on the same directory must still accept the
 * key and token, report every task completed, and serve the picture. The test then damages
 * state.log: an unfinished last line is dropped quietly, but a complete line that is not a change
 * stops startup with exit status 1.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "emulator/crypto.hpp"
#include "emulator/media.hpp"
#include "helpers.hpp"
#include "support/process.hpp"

namespace lumora::emulator::testing {
namespace {

const char* const kJson = "application/json";

// Posts {"model", "input": [{"params": ...}]} to the model's generation route and returns the task
// id, or an empty string when the answer has none.
std::string createTask(httplib::Client& client, const std::string& key, const std::string& model,
                       const json& params) {
  const json body = {{"model", model}, {"input", json::array({{{"params", params}}})}};
  return BodyOf(client.Post("/model/v1/generation/" + model, Bearer(key), body.dump(), kJson))
      .value("id", "");
}

// Appends the text unchanged, with no newline added, to mimic a write cut off part way.
void appendTo(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// What a restarted emulator must still know: every key, task and upload.
struct Known {
  Tokens tokens;
  std::vector<std::string> tasks;
  std::string asset_path;
  std::string asset;
};

// Opens a fresh client on the new instance. Every known task must read as completed, the access
// token must still pass /auth/me, and the asset path must return the same bytes as before.
void expectKnown(const EmulatorProcess& emulator, const Known& known) {
  auto client = ClientFor(emulator);
  for (const auto& id : known.tasks) {
    const json task =
        BodyOf(client->Get("/model/v1/generation/task/" + id, Bearer(known.tokens.api_key)));
    EXPECT_EQ(task["status"], "completed") << id << ": " << task.dump();
  }
  const auto me = client->Get("/api/v1/auth/me", Bearer(known.tokens.access_token));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->status, 200) << "the access token is forgotten";
  const auto asset = client->Get(known.asset_path);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->status, 200);
  EXPECT_EQ(asset->body, known.asset);
}

TEST(State, RestartsFindEveryKeyTaskAndUploadAndDropOnlyACutOffLastChange) {
  lumora::testing::TempDir state;
  // Every instance gets the same flags, so each one reuses the one state directory.
  const std::vector<std::string> flags = {"--state-dir", state.str(), "--auto-approve",
                                          "--task-seconds", "0"};
  Known known;
  {
    EmulatorProcess emulator(flags);
    auto client = ClientFor(emulator);
    known.tokens = Login(*client);
    for (int i = 0; i < 20; ++i) {
      known.tasks.push_back(createTask(*client, known.tokens.api_key, "spark_dance_v2_0",
                                       {{"prompt", "shot " + std::to_string(i)}}));
    }
    known.asset = GradientPng("kept", 8, 8);
    const json stored =
        BodyOf(client->Post("/internal/assets/upload/base64", Bearer(known.tokens.api_key),
                            json{{"data", Base64Encode(known.asset)}}.dump(), kJson));
    const std::string url = stored.value("cdn_url", "");
    ASSERT_FALSE(url.empty()) << stored.dump();
    known.asset_path = url.substr(emulator.address().size());
    // Each instance is stopped, with exit status 0, before the next one opens the same directory.
    ASSERT_EQ(emulator.Stop(), 0);
  }
  {
    EmulatorProcess restarted(flags);
    expectKnown(restarted, known);
    // Changes made after a restart are kept too.
    auto client = ClientFor(restarted);
    known.tasks.push_back(createTask(*client, known.tokens.api_key, "melodia_v1_5",
                                     {{"prompt", "after the restart"}}));
    ASSERT_EQ(restarted.Stop(), 0);
  }
  // A crash in the middle of an append leaves a last line without its end.
  appendTo(state.path() / "state.log", R"({"task":{"id":"task_cut","mod)");
  {
    EmulatorProcess restarted(flags);
    expectKnown(restarted, known);
    auto client = ClientFor(restarted);
    // The cut line is ignored: task_cut is unknown, and everything written before it is still
    // there.
    EXPECT_EQ(
        client->Get("/model/v1/generation/task/task_cut", Bearer(known.tokens.api_key))->status,
        404);
    ASSERT_EQ(restarted.Stop(), 0);
  }
  // A whole line that is not a change is damage, not a cut-off append: the
  // emulator refuses to start rather than lose what follows it.
  appendTo(state.path() / "state.log", "{\"nonsense\":1}\n{\"task\":{}}\n");
  lumora::testing::ProcessSpec spec;
  // Runs the binary directly rather than through EmulatorProcess, because this start is expected
  // to fail; the exit status and the stderr message are checked.
  spec.argv = {
      lumora::testing::EmulatorBinary(), "--port", "0", "--quiet", "--state-dir", state.str()};
  spec.timeout = std::chrono::seconds(10);
  const auto result = lumora::testing::RunProcess(spec);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_NE(result.err.find("state.log line 1 is not a valid emulator change"), std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace lumora::emulator::testing

#include <gtest/gtest.h>

#include <thread>

#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

const char* const kJson = "application/json";

json taskBody(const std::string& model, const json& params) {
  return {{"model", model}, {"input", json::array({{{"params", params}}})}};
}

// Polls until the task is final, at most `seconds`.
json waitFinal(httplib::Client& client, const std::string& path, const std::string& key,
               double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  json task;
  while (std::chrono::steady_clock::now() < deadline) {
    task = BodyOf(client.Get(path, Bearer(key)));
    if (task["status"] == "completed" || task["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return task;
}

TEST(Tasks, ProgressThenCompletionWithServedFilesOfTheModelsKind) {
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "1"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);

  struct Case {
    std::string model;
    json params;
    std::string type;
    std::string magic;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"spark_dance_v2_0",
       {{"prompt", "a cat running"}, {"duration", 5}},
       "video",
       "GIF89a",
       "image/gif"},
      {"spark_dream_4_0", {{"prompt", "a lighthouse"}}, "image", "\x89PNG", "image/png"},
      {"melodia_v1_5", {{"prompt", "calm piano"}, {"duration", 2.5}}, "audio", "RIFF", "audio/wav"},
  };
  for (const auto& c : cases) {
    const std::string endpoint = "/model/v1/generation/" + c.model;
    const auto created =
        client->Post(endpoint, Bearer(tokens.api_key), taskBody(c.model, c.params).dump(), kJson);
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    const json task = BodyOf(created);
    const std::string id = task["id"];
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["model"], c.model);

    const json running = BodyOf(client->Get(endpoint + "/task/" + id, Bearer(tokens.api_key)));
    EXPECT_EQ(running["status"], "in_progress") << c.model;
    EXPECT_LT(running["progress"].get<double>(), 1.0);

    const json done = waitFinal(*client, endpoint + "/task/" + id, tokens.api_key, 5);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["progress"], 1.0);
    const json item = done["output"][0]["content"][0];
    EXPECT_EQ(item["type"], c.type);
    EXPECT_FALSE(done["usage"]["cost"].get<std::string>().empty());

    const std::string url = item["url"];
    ASSERT_EQ(url.rfind(emulator.address() + "/files/", 0), 0u) << url;
    const auto file = client->Get(url.substr(emulator.address().size()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->get_header_value("Content-Type"), c.content_type);
    EXPECT_EQ(file->body.rfind(c.magic, 0), 0u) << c.model;

    // The lookup by ID on the generation base URL sees the same task.
    const json by_id =
        BodyOf(client->Get("/model/v1/generation/task/" + id, Bearer(tokens.api_key)));
    EXPECT_EQ(by_id["id"], id);
    EXPECT_EQ(by_id["status"], "completed");
  }
}

TEST(Tasks, APromptWithFailEndsFailedWithAMessage) {
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const json created = BodyOf(
      client->Post("/model/v1/generation/spark_dance_v2_0", Bearer(tokens.api_key),
                   taskBody("spark_dance_v2_0", {{"prompt", "please FAIL this"}}).dump(), kJson));
  const json task = BodyOf(client->Get(
      "/model/v1/generation/task/" + created["id"].get<std::string>(), Bearer(tokens.api_key)));
  EXPECT_EQ(task["status"], "failed");
  EXPECT_NE(task["error"]["message"].get<std::string>().find("fail"), std::string::npos);
  EXPECT_FALSE(task.contains("output"));
}

TEST(Tasks, BadRequestsGetHttpErrorsWithAMessage) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const std::string endpoint = "/model/v1/generation/spark_dance_v2_0";
  const std::string good = taskBody("spark_dance_v2_0", {{"prompt", "x"}}).dump();
  struct Case {
    const char* name;
    std::string path;
    std::string key;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"no key", endpoint, "", good, 401},
      {"unknown key", endpoint, "lk_nope", good, 401},
      {"access token is no API key", endpoint, tokens.access_token, good, 401},
      {"unknown model", "/model/v1/generation/nope_1", tokens.api_key, good, 404},
      {"model differs from endpoint", endpoint, tokens.api_key,
       taskBody("kirin_v2_6_i2v", {{"prompt", "x"}}).dump(), 400},
      {"missing required", endpoint, tokens.api_key, taskBody("spark_dance_v2_0", {}).dump(), 400},
      {"first frame given as a local path", "/model/v1/generation/kirin_v2_6_i2v", tokens.api_key,
       taskBody("kirin_v2_6_i2v", {{"prompt", "x"}, {"image", "pics/cat.png"}}).dump(), 400},
      {"no input", endpoint, tokens.api_key, R"({"model":"spark_dance_v2_0"})", 400},
      {"not json", endpoint, tokens.api_key, "{", 400},
  };
  for (const auto& c : cases) {
    const auto res = c.key.empty() ? client->Post(c.path, c.body, kJson)
                                   : client->Post(c.path, Bearer(c.key), c.body, kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_FALSE(BodyOf(res).value("message", "").empty()) << c.name << ": " << res->body;
  }
}

TEST(Tasks, OnlyTheCreatingKeySeesATaskAndStateSurvivesARestart) {
  lumora::testing::TempDir state;
  std::string id;
  Tokens owner;
  {
    EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
    auto client = ClientFor(emulator);
    owner = Login(*client);
    const Tokens other = Login(*client);
    id = BodyOf(client->Post("/model/v1/generation/spark_dance_v2_0", Bearer(owner.api_key),
                             taskBody("spark_dance_v2_0", {{"prompt", "x"}}).dump(), kJson))["id"];
    const auto foreign = client->Get("/model/v1/generation/task/" + id, Bearer(other.api_key));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
    EXPECT_FALSE(BodyOf(foreign).value("message", "").empty());
    const auto wrong_model =
        client->Get("/model/v1/generation/kirin_v2_6_i2v/task/" + id, Bearer(owner.api_key));
    EXPECT_EQ(wrong_model->status, 404);

    // Same state directory, new process and port.
    const auto dir = emulator.state_dir();
    std::filesystem::copy(dir, state.path(), std::filesystem::copy_options::recursive);
  }
  // A second emulator started on a copy of the first one's state.
  EmulatorProcess restarted({"--state-dir", state.str()});
  auto client = ClientFor(restarted);
  const json task = BodyOf(client->Get("/model/v1/generation/task/" + id, Bearer(owner.api_key)));
  EXPECT_EQ(task["status"], "completed") << task.dump();
  EXPECT_EQ(task["output"][0]["content"][0]["url"].get<std::string>().rfind(restarted.address(), 0),
            0u);
}

TEST(Tasks, GatewayPrefixServesTheTaskApi) {
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const std::string spec_endpoint = BodyOf(client->Get(
      "/vaskir-proxy/api/v1/skill/models/spark_dance_v2_0/spec"))["data"]["api"]["endpoint"];
  const std::string path = spec_endpoint.substr(emulator.address().size());
  ASSERT_EQ(path, "/vaskir-proxy/model/v1/generation/spark_dance_v2_0");
  const json created = BodyOf(client->Post(
      path, Bearer(tokens.api_key), taskBody("spark_dance_v2_0", {{"prompt", "x"}}).dump(), kJson));
  const std::string id = created["id"];
  EXPECT_EQ(BodyOf(client->Get(path + "/task/" + id, Bearer(tokens.api_key)))["status"],
            "completed");
  EXPECT_EQ(BodyOf(client->Get("/vaskir-proxy/model/v1/generation/task/" + id,
                               Bearer(tokens.api_key)))["status"],
            "completed");
}

}  // namespace
}  // namespace lumora::emulator::testing

/*
 * Each test starts its own emulator process with flags for task time, pricing gaps, rate limits,
 * failure share or latency, then logs in to get an API key and drives the generation task API over
 * HTTP. Tasks are created by POSTing a body built by taskBody to a model's endpoint. They are read
 * back by ID under either the model's path or the shared generation task path, and the tests check
 * status, progress, served files, usage prices and error bodies. Other tests check that only the
 * creating key can read a task, that copied state carries tasks into a new process, and that a
 * gateway prefix serves the same API.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

// Content type sent with every JSON POST body in these tests.
const char* const kJson = "application/json";

// Wraps the parameters in the request shape the emulator takes: a model name plus an input array
// with one element holding `params`, so params {prompt:"x"} gives
// {"model":m,"input":[{"params":{"prompt":"x"}}]}.
json taskBody(const std::string& model, const json& params) {
  return {{"model", model}, {"input", json::array({{{"params", params}}})}};
}

// Polls until the task is final, at most `seconds`.
json waitFinal(httplib::Client& client, const std::string& path, const std::string& key,
               double seconds) {
  // The budget is truncated to whole milliseconds, so 5 seconds becomes 5000 ms; a zero or
  // negative budget skips the loop and returns an empty json value.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  json task;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each poll replaces `task`, so on timeout the caller gets the last non-final state and its
    // assertion prints it.
    task = BodyOf(client.Get(path, Bearer(key)));
    // Completed and failed are the two end states; queued or in_progress keeps polling every 100
    // ms.
    if (task["status"] == "completed" || task["status"] == "failed") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return task;
}

TEST(Tasks, ProgressThenCompletionWithServedFilesOfTheModelsKind) {
  // One second per task leaves a window in which the first read still sees the task running.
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
  // Each case pairs a model with the output type, leading signature bytes and Content-Type its
  // served file must have.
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
    // Right after creation the task reports queued, while the very next read already reports
    // in_progress.
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["model"], c.model);

    const json running = BodyOf(client->Get(endpoint + "/task/" + id, Bearer(tokens.api_key)));
    EXPECT_EQ(running["status"], "in_progress") << c.model;
    EXPECT_LT(running["progress"].get<double>(), 1.0);

    // Five seconds gives slack over the one-second task time.
    const json done = waitFinal(*client, endpoint + "/task/" + id, tokens.api_key, 5);
    ASSERT_EQ(done["status"], "completed") << done.dump();
    EXPECT_EQ(done["progress"], 1.0);
    const json item = done["output"][0]["content"][0];
    EXPECT_EQ(item["type"], c.type);
    // A priced model carries its cost as a non-empty string.
    EXPECT_FALSE(done["usage"]["cost"].get<std::string>().empty());

    const std::string url = item["url"];
    // rfind with start position 0 only matches at the front, so this checks that the URL begins
    // with the emulator's own address followed by /files/.
    ASSERT_EQ(url.rfind(emulator.address() + "/files/", 0), 0u) << url;
    // Stripping the address leaves the path that the client, already bound to that address, can
    // request.
    const auto file = client->Get(url.substr(emulator.address().size()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->get_header_value("Content-Type"), c.content_type);
    // The body must start with the format's signature bytes, so the file really is of the model's
    // kind and not just labelled so.
    EXPECT_EQ(file->body.rfind(c.magic, 0), 0u) << c.model;

    // The lookup by ID on the generation base URL sees the same task.
    const json by_id =
        BodyOf(client->Get("/model/v1/generation/task/" + id, Bearer(tokens.api_key)));
    EXPECT_EQ(by_id["id"], id);
    EXPECT_EQ(by_id["status"], "completed");
  }
}

TEST(Tasks, CompletedTasksCarryTheirExactPriceByModelAndParameters) {
  // Zero task seconds makes each task complete by the time it is first read, so no polling is
  // needed.
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  struct Case {
    std::string model;
    json params;
    std::int64_t quantity;
    std::string unit_price;
    std::string cost;
  };
  // quantity times unit_price gives cost: 3 seconds at 0.07 is 0.21, and 12 at 0.125 is 1.500, the
  // cost keeping the unit price's decimal places; with no duration the video case expects 5
  // seconds and the audio case 10.
  const std::vector<Case> cases = {
      // Video per second of duration, the price by resolution or mode.
      {"spark_dance_v2_0", {{"prompt", "a"}}, 5, "0.07", "0.35"},
      {"spark_dance_v2_0", {{"prompt", "a"}, {"duration", 3}}, 3, "0.07", "0.21"},
      {"spark_dance_v2_0",
       {{"prompt", "a"}, {"duration", 3}, {"resolution", "480p"}},
       3,
       "0.05",
       "0.15"},
      {"spark_dance_v2_0",
       {{"prompt", "a"}, {"duration", 12}, {"resolution", "1080p"}},
       12,
       "0.125",
       "1.500"},
      {"seedance_2_0",
       {{"prompt", "a"}, {"duration", 7}, {"resolution", "720p"}},
       7,
       "0.07",
       "0.49"},
      {"kirin_v2_6_i2v",
       {{"prompt", "a"}, {"image", "https://x/y.png"}, {"duration", "10"}},
       10,
       "0.09",
       "0.90"},
      {"kirin_v2_6_i2v",
       {{"prompt", "a"}, {"image", "https://x/y.png"}, {"duration", "10"}, {"mode", "pro"}},
       10,
       "0.155",
       "1.550"},
      // Pictures one at a time, the price by size or resolution.
      {"spark_dream_4_0", {{"prompt", "a"}}, 1, "0.03", "0.03"},
      // Finer than a cent: a cost rounded to cents would be off.
      {"spark_dream_4_0", {{"prompt", "a"}, {"size", "1K"}}, 1, "0.025", "0.025"},
      {"spark_dream_4_0", {{"prompt", "a"}, {"size", "4K"}}, 1, "0.055", "0.055"},
      {"kirin_image_omni",
       {{"content", json::array({{{"type", "text"}, {"text", "a"}}})}},
       1,
       "0.04",
       "0.04"},
      {"kirin_image_omni",
       {{"content", json::array({{{"type", "text"}, {"text", "a"}}})}, {"resolution", "2k"}},
       1,
       "0.065",
       "0.065"},
      // Audio per started second.
      {"melodia_v1_5", {{"prompt", "a"}}, 10, "0.01", "0.10"},
      {"melodia_v1_5", {{"prompt", "a"}, {"duration", 2.5}}, 3, "0.01", "0.03"},
  };
  for (const auto& c : cases) {
    const json created =
        BodyOf(client->Post("/model/v1/generation/" + c.model, Bearer(tokens.api_key),
                            taskBody(c.model, c.params).dump(), kJson));
    // Naming model and parameters lets a failing case be told apart from others of the same model.
    const std::string label = c.model + " " + c.params.dump();
    ASSERT_TRUE(created.contains("id")) << label << ": " << created.dump();
    const json task = BodyOf(client->Get(
        "/model/v1/generation/task/" + created["id"].get<std::string>(), Bearer(tokens.api_key)));
    ASSERT_EQ(task["status"], "completed") << label;
    const json& usage = task["usage"];
    // Texts for the money, a whole number for the quantity.
    ASSERT_TRUE(usage["cost"].is_string() && usage["unit_price"].is_string() &&
                usage["quantity"].is_number_integer())
        << label << ": " << usage.dump();
    EXPECT_EQ(usage["quantity"].get<std::int64_t>(), c.quantity) << label;
    EXPECT_EQ(usage["unit_price"], c.unit_price) << label;
    EXPECT_EQ(usage["cost"], c.cost) << label;
  }
}

// The cost is unknown for the image model only, so its task must lack a usage field while the
// video model keeps one, and both must still return exactly one output item.
TEST(Tasks, UnknownCostLeavesOutTheUsageOfThatModelOnly) {
  // Named by its display ID; the backend ID is the same model.
  EmulatorProcess emulator(
      {"--auto-approve", "--task-seconds", "0", "--unknown-cost", "seedream_4_0"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  // Each pair is a model and whether its completed task should include usage.
  for (const auto& [model, priced] : std::vector<std::pair<std::string, bool>>{
           {"spark_dream_4_0", false}, {"spark_dance_v2_0", true}}) {
    const json created =
        BodyOf(client->Post("/model/v1/generation/" + model, Bearer(tokens.api_key),
                            taskBody(model, {{"prompt", "a"}}).dump(), kJson));
    const json task = BodyOf(client->Get(
        "/model/v1/generation/task/" + created["id"].get<std::string>(), Bearer(tokens.api_key)));
    ASSERT_EQ(task["status"], "completed") << model;
    // Comparing contains with the flag fails both when usage is missing on a priced model and when
    // it is present on an unpriced one.
    EXPECT_EQ(task.contains("usage"), priced) << model << ": " << task.dump();
    EXPECT_EQ(task["output"][0]["content"].size(), 1u) << model;
  }
}

// The task must end failed rather than completed, with an error message containing the lowercase
// text fail and no output field at all.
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

// No --task-seconds is passed because every case expects an error instead of a created task.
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
  // Missing or unknown keys and an access token in place of an API key expect 401, an unknown
  // model 404, and each body problem 400: a mismatched model, missing params, a local image path,
  // no input array or unparseable JSON.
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
    // An empty key sends the request with no Authorization header at all.
    const auto res = c.key.empty() ? client->Post(c.path, c.body, kJson)
                                   : client->Post(c.path, Bearer(c.key), c.body, kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    // Every error body, whatever the status, must hold a non-empty message; value() yields an
    // empty string when the field is absent.
    EXPECT_FALSE(BodyOf(res).value("message", "").empty()) << c.name << ": " << res->body;
  }
}

TEST(Tasks, OnlyTheCreatingKeySeesATaskAndStateSurvivesARestart) {
  // Outlives the first emulator so its state copy can seed the second process.
  lumora::testing::TempDir state;
  std::string id;
  // Declared outside the block so the owner's API key is still at hand after the first emulator
  // has gone.
  Tokens owner;
  {
    EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
    auto client = ClientFor(emulator);
    owner = Login(*client);
    const Tokens other = Login(*client);
    id = BodyOf(client->Post("/model/v1/generation/spark_dance_v2_0", Bearer(owner.api_key),
                             taskBody("spark_dance_v2_0", {{"prompt", "x"}}).dump(), kJson))["id"];
    // Another logged-in key gets 404, so a foreign task looks the same as one that does not exist.
    const auto foreign = client->Get("/model/v1/generation/task/" + id, Bearer(other.api_key));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 404);
    EXPECT_FALSE(BodyOf(foreign).value("message", "").empty());
    // The task is also hidden under another model's endpoint, even from its owner.
    const auto wrong_model =
        client->Get("/model/v1/generation/kirin_v2_6_i2v/task/" + id, Bearer(owner.api_key));
    EXPECT_EQ(wrong_model->status, 404);

    // Same state directory, new process and port.
    const auto dir = emulator.state_dir();
    // The copy is taken while the first emulator is still running; that process ends when the
    // block closes.
    std::filesystem::copy(dir, state.path(), std::filesystem::copy_options::recursive);
  }
  // A second emulator started on a copy of the first one's state.
  EmulatorProcess restarted({"--state-dir", state.str()});
  auto client = ClientFor(restarted);
  const json task = BodyOf(client->Get("/model/v1/generation/task/" + id, Bearer(owner.api_key)));
  EXPECT_EQ(task["status"], "completed") << task.dump();
  // The file URL must start with the new process's address, so URLs are not tied to the port the
  // task was created on.
  EXPECT_EQ(task["output"][0]["content"][0]["url"].get<std::string>().rfind(restarted.address(), 0),
            0u);
}

TEST(Tasks, GatewayPrefixServesTheTaskApi) {
  EmulatorProcess emulator({"--auto-approve", "--task-seconds", "0"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  // The spec served under the gateway prefix gives an absolute endpoint; stripping the emulator
  // address must leave the prefixed generation path.
  const std::string spec_endpoint = BodyOf(client->Get(
      "/vaskir-proxy/api/v1/skill/models/spark_dance_v2_0/spec"))["data"]["api"]["endpoint"];
  const std::string path = spec_endpoint.substr(emulator.address().size());
  ASSERT_EQ(path, "/vaskir-proxy/model/v1/generation/spark_dance_v2_0");
  const json created = BodyOf(client->Post(
      path, Bearer(tokens.api_key), taskBody("spark_dance_v2_0", {{"prompt", "x"}}).dump(), kJson));
  const std::string id = created["id"];
  // Both the model-scoped and the shared task lookup must work under the prefix.
  EXPECT_EQ(BodyOf(client->Get(path + "/task/" + id, Bearer(tokens.api_key)))["status"],
            "completed");
  EXPECT_EQ(BodyOf(client->Get("/vaskir-proxy/model/v1/generation/task/" + id,
                               Bearer(tokens.api_key)))["status"],
            "completed");
}

}  // namespace
}  // namespace lumora::emulator::testing

namespace lumora::emulator::testing {
namespace {

TEST(Tasks, ABusyServiceLimitsTheRateFailsAShareAndCountsCreations) {
  // A limit of 30 creations per minute and a fail share of 0.5; the counts endpoint reports
  // creations and refusals separately.
  EmulatorProcess emulator(
      {"--auto-approve", "--task-seconds", "0", "--rate-limit", "30", "--fail-share", "0.5"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const std::string endpoint = "/model/v1/generation/spark_dance_v2_0";
  const std::string body =
      json{{"model", "spark_dance_v2_0"}, {"input", json::array({{{"params", {{"prompt", "a"}}}}})}}
          .dump();
  // A burst of a tenth of the minute's allowance passes; the next is refused.
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto created = client->Post(endpoint, Bearer(tokens.api_key), body, "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    ids.push_back(BodyOf(created)["id"]);
  }
  const auto refused = client->Post(endpoint, Bearer(tokens.api_key), body, "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  // The expected wait of 2 seconds equals one minute divided by the limit of 30.
  EXPECT_EQ(refused->get_header_value("Retry-After"), "2");
  EXPECT_EQ(BodyOf(refused)["code"], "rate_limited");

  // The refused request made no task, so only the three stored IDs are checked.
  int failed = 0;
  for (const auto& id : ids) {
    const json task = BodyOf(client->Get(endpoint + "/task/" + id, Bearer(tokens.api_key)));
    if (task["status"] == "failed") ++failed;
  }
  EXPECT_EQ(failed, 1);  // half of three, spread evenly: the second

  const json counts = BodyOf(client->Get("/emulator/counts"));
  // The refused POST counts under rate_limited, not under created.
  EXPECT_EQ(counts["created"], 3);
  EXPECT_EQ(counts["rate_limited"], 1);
}

TEST(Tasks, LatencyDelaysEveryAnswer) {
  // Every answer, even this counts request sent without a key, must take at least 300 ms; the
  // steady clock keeps wall-clock changes out of the measurement.
  EmulatorProcess emulator({"--latency", "300"});
  auto client = ClientFor(emulator);
  const auto start = std::chrono::steady_clock::now();
  const auto res = client->Get("/emulator/counts");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

}  // namespace
}  // namespace lumora::emulator::testing

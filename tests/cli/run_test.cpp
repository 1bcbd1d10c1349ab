// Black-box tests of `run`: the task road against a fake model-spec service and
// generation API, the image road against a fake image proxy, and dry runs.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

// The command line names kling_v2_6_i2v, yet these tests expect the spec lookup, submit and poll
// to reach kirin_v2_6_i2v paths on the fake server.
const char kSpecPath[] = "/api/v1/skill/models/kirin_v2_6_i2v/spec";
const char kSubmitPath[] = "/model/v1/generation/kirin_v2_6_i2v";
const char kPollPath[] = "/model/v1/generation/kirin_v2_6_i2v/task/t1";

// kParams holds "extra", which the spec does not declare.
const std::string kExtraWarning =
    "warning: parameter \"extra\" is not in the spec of kling_v2_6_i2v and is not sent\n";
// Standard error of every run that submits begins this way: the warning about extra, then the
// submission and the wait message.
const std::string kSubmitted = kExtraWarning + "Task submitted: t1\nWaiting for result...\n";

// Each value arrives as --param key=value: the dotted key fills a child of an object parameter,
// the content value is JSON text, and extra is unknown to the spec; the submit body check below
// shows what each becomes.
const std::vector<std::string> kParams = {"--param", "prompt=a <cat>",
                                          "--param", "duration=5",
                                          "--param", "camera_control.type=simple",
                                          "--param", R"(content=[{"type":"text","text":"hello"}])",
                                          "--param", "extra=1",
                                          "--param", "ratio=0.5"};

// A completed poll answer naming the given model, with a video output that has a URL and an image
// output with an empty URL and img_id 7.
std::string Completed(const std::string& model) {
  return R"({"id":"t1","status":"completed","model":")" + model +
         R"(","progress":1,"created_at":5,"output":[{"content":[)"
         R"({"type":"video","url":"https://cdn/v.mp4"},{"type":"image","url":"","img_id":7}]}]})";
}

class RunCommand : public GenerationCommand {
 protected:
  void SetUp() override {
    GenerationCommand::SetUp();
    // Every test starts with the known model served; cases that need other answers replace single
    // routes afterwards.
    ServeTask();
  }

  // A known model whose task completes on the first poll.
  void ServeTask() {
    ServeSpec();
    server_.On("POST", kSubmitPath, Reply{200, R"({"id":"t1","status":"queued"})"});
    server_.On("GET", kPollPath, Reply{200, Completed("kirin_v2_6_i2v")});
  }

  // The spec's endpoint is the fake server's own submit URL, so the submit goes wherever the spec
  // points. duration is an int whose enum lists strings, ratio a number from 0 to 1, and
  // camera_control an object with a required child named type.
  void ServeSpec() {
    server_.On("GET", kSpecPath,
               Reply{200, R"({"status":{"code":0,"message":"ok"},"data":{)"
                          R"("model_id":"kirin_v2_6_i2v","api":{"endpoint":")" +
                              server_.URL() + kSubmitPath +
                              R"(","method":"POST"},"parameters":[)"
                              R"({"name":"prompt","type":"string","required":true,)"
                              R"("constraints":{"max_length":2500}},)"
                              R"({"name":"duration","type":"int",)"
                              R"("constraints":{"enum":["5","10"]}},)"
                              R"({"name":"ratio","type":"number",)"
                              R"("constraints":{"min":0,"max":1}},)"
                              R"({"name":"camera_control","type":"object",)"
                              R"("children":[{"name":"type","type":"string",)"
                              R"("required":true}]},)"
                              R"({"name":"content","type":"array"}]}})"});
  }

  // Prefixes run and the model name, so callers pass only flags and parameters.
  ProcessResult Run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"run", "kling_v2_6_i2v"};
    args.insert(args.end(), extra.begin(), extra.end());
    return env_.Run(args);
  }
};

// Both vectors are taken by value, so the callers' vectors, such as kParams, stay unchanged.
std::vector<std::string> With(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST_F(RunCommand, TaskRoadSubmitsPollsAndPrintsEachOutputForm) {
  StoreAPIKey("K");
  // Each case repeats the whole submit-and-poll road with one output form and one poll answer;
  // --output URL is not taken as url and prints the same text as no form at all.
  struct Case {
    std::vector<std::string> flags;
    std::string final_model;
    std::string out;
  } cases[] = {
      {{}, "kirin_v2_6_i2v", "Status: completed\nURL: https://cdn/v.mp4\nImgID: 7\n"},
      {{"--output", "URL"},
       "kirin_v2_6_i2v",
       "Status: completed\nURL: https://cdn/v.mp4\nImgID: 7\n"},
      {{"--output", "url"}, "kirin_v2_6_i2v", "https://cdn/v.mp4\n"},
      {{"--output", "json"},
       "kirin_v2_6_i2v",
       "{\n"
       "  \"id\": \"t1\",\n"
       "  \"status\": \"completed\",\n"
       "  \"model\": \"kling_v2_6_i2v\",\n"
       "  \"output\": [\n"
       "    {\n"
       "      \"content\": [\n"
       "        {\n"
       "          \"type\": \"video\",\n"
       "          \"url\": \"https://cdn/v.mp4\"\n"
       "        },\n"
       "        {\n"
       "          \"type\": \"image\",\n"
       "          \"url\": \"\",\n"
       "          \"img_id\": 7\n"
       "        }\n"
       "      ]\n"
       "    }\n"
       "  ],\n"
       "  \"created_at\": 5,\n"
       "  \"progress\": 1\n"
       "}\n"},
      {{"--output", "json"}, "kirin_v3", ""},
  };
  for (const auto& c : cases) {
    // Requests of the previous case are cleared so the count of three holds per run, and the poll
    // route is replaced to answer with this case's model.
    server_.ClearRequests();
    server_.On("GET", kPollPath, Reply{200, Completed(c.final_model)});
    auto result = Run(With(kParams, c.flags));
    const std::string label = c.flags.empty() ? "text" : c.flags.back() + " " + c.final_model;
    EXPECT_EQ(result.exit_status, 0) << label << result.err;
    // Progress 1 in the poll answer is printed as 100%.
    EXPECT_EQ(result.err, kSubmitted + "Progress: 100%\n") << label;
    // An empty expected output marks the kirin_v3 case: only its model line is searched for, while
    // the json case before it expects kirin_v2_6_i2v printed as kling_v2_6_i2v.
    if (c.out.empty()) {
      EXPECT_NE(result.out.find("\"model\": \"kirin_v3\","), std::string::npos) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out) << label;
    }

    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 3u) << label;
    EXPECT_EQ(requests[0].target, kSpecPath);
    // The spec lookup sends no authorization header even though a key is stored; only submit and
    // poll carry it.
    EXPECT_FALSE(requests[0].HasHeader("authorization"));
    const auto& submit = requests[1];
    EXPECT_EQ(submit.method, "POST");
    EXPECT_EQ(submit.target, kSubmitPath);
    // The body shows each typed value: duration 5 as a number although its enum lists strings,
    // ratio 0.5, camera_control.type nested into an object, content as a JSON array with its keys
    // sorted, the angle brackets of the prompt escaped, and extra left out.
    EXPECT_EQ(submit.body,
              R"({"model":"kirin_v2_6_i2v","input":[{"params":{"camera_control":{"type":"simple"},)"
              R"("content":[{"text":"hello","type":"text"}],"duration":5,)"
              R"("prompt":"a \u003ccat\u003e","ratio":0.5}}]})");
    for (const auto& r : {requests[1], requests[2]}) {
      EXPECT_EQ(r.Header("authorization"), "Bearer K");
      EXPECT_EQ(r.Header("content-type"), "application/json");
      EXPECT_EQ(r.Header("user-agent"), "lumora-cli/v0.0.16");
      EXPECT_EQ(r.Header("x-source"), "cli");
      EXPECT_FALSE(r.HasHeader("x-vaskir-token-kind"));
    }
    EXPECT_EQ(requests[2].method, "GET");
    EXPECT_EQ(requests[2].target, kPollPath);
  }
}

TEST_F(RunCommand, ManagedRuntimeTokenAndHeaders) {
  // No key is stored here, so this token alone must authorize the run; its surrounding spaces are
  // expected to be trimmed to give Bearer tok.
  env_.vars["VASKIR_EXEC_TOKEN"] = " tok ";
  env_.vars["VASKIR_SESSION_ID"] = "s-1";
  env_.vars["VASKIR_SANDBOX_ID"] = "box";
  auto result = Run(With(kParams, {"--output", "url"}));
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "https://cdn/v.mp4\n");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Unlike a stored key, the execution token is sent on the spec lookup as well.
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer tok");
  for (const auto& r : {requests[1], requests[2]}) {
    EXPECT_EQ(r.Header("authorization"), "Bearer tok");
    EXPECT_EQ(r.Header("x-vaskir-token-kind"), "execution");
    EXPECT_EQ(r.Header("x-vaskir-session-id"), "s-1");
    EXPECT_EQ(r.Header("x-vaskir-sandbox-id"), "box");
  }
}

TEST_F(RunCommand, TaskRoadFailures) {
  // submits plus polls is the expected number of requests past the spec lookup, and polls alone
  // the number sent to the poll path.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool key;
    std::function<void()> setup;
    std::string err;
    std::size_t submits;
    std::size_t polls;
  } cases[] = {
      {"no API key", kParams, false, [] {}, Failure(kNoAPIKey, kRunUsage), 0, 0},
      {"model not found", kParams, true,
       [&] {
         // The HTTP answer is 200, but the status code 404 inside the body still makes the model
         // count as not found.
         server_.On("GET", kSpecPath,
                    Reply{200, R"({"status":{"code":404,"message":"no such model"}})"});
       },
       Failure("model \"kling_v2_6_i2v\" not found\n"
               "  Hint: Run: lumora models list to see available models",
               kRunUsage),
       0, 0},
      {"value not allowed", With(kParams, {"--param", "duration=7"}), true, [] {},
       Failure("invalid value for parameter \"duration\": \"7\" is not allowed. Allowed values: "
               "5, 10\n  Hint: Run: lumora models spec kling_v2_6_i2v to see allowed values",
               kRunUsage),
       0, 0},
      {"required parameter missing",
       {"--param", "duration=5"},
       true,
       [] {},
       Failure("missing required parameter: \"prompt\"\n"
               "  Hint: Run: lumora models spec kling_v2_6_i2v to see required parameters",
               kRunUsage),
       0,
       0},
      {"malformed param after the spec fetch",
       {"--param", "prompt=x", "--param", "bad"},
       true,
       [] {},
       Failure("invalid --param \"bad\": expected key=value format", kRunUsage),
       0,
       0},
      {"empty parameter name",
       {"--param", "prompt=x", "--param", "=x"},
       true,
       [] {},
       Failure("invalid --param \"=x\": expected key=value format", kRunUsage),
       0,
       0},
      {"submit rejected", kParams, true,
       [&] {
         // The submit fails after parameter checking, so the extra warning is already printed
         // ahead of the error, which quotes the HTTP status and the service's message.
         server_.On("POST", kSubmitPath, Reply{401, R"({"message":"bad key","error":"e"})"});
       },
       kExtraWarning + Failure("generation request failed: HTTP 401: bad key\n"
                               "  Hint: Check your API key with: lumora auth status",
                               kRunUsage),
       1, 0},
      {"no task id", kParams, true,
       [&] {
         // An empty object as the submit answer carries no task id, which fails the creation.
         server_.On("POST", kSubmitPath, Reply{200, "{}"});
       },
       kExtraWarning +
           Failure("generation request failed: task creation failed: no id in response\n"
                   "  Hint: Check your API key with: lumora auth status",
                   kRunUsage),
       1, 0},
      {"task failed with reason", kParams, true,
       [&] {
         // error as a plain string is quoted as the reason; the answer has no progress, so 0% is
         // printed first.
         server_.On("GET", kPollPath,
                    Reply{200, R"({"id":"t1","status":"failed","error":"boom"})"});
       },
       kSubmitted + "Progress: 0%\n" + Failure("task t1 failed: boom", kRunUsage), 1, 1},
      {"task failed with empty message", kParams, true,
       [&] {
         // An error object with an empty message leaves nothing after the colon rather than
         // falling back to unknown error.
         server_.On("GET", kPollPath,
                    Reply{200, R"({"id":"t1","status":"failed","error":{"message":""}})"});
       },
       kSubmitted + "Progress: 0%\n" + Failure("task t1 failed: ", kRunUsage), 1, 1},
      {"task failed without error", kParams, true,
       [&] {
         // With no error field at all, the reason falls back to unknown error.
         server_.On("GET", kPollPath, Reply{200, R"({"id":"t1","status":"failed"})"});
       },
       kSubmitted + "Progress: 0%\n" + Failure("task t1 failed: unknown error", kRunUsage), 1, 1},
      {"time-out of zero", With(kParams, {"--timeout", "0"}), true, [] {},
       kSubmitted + Failure("task t1 timed out waiting for result\n"
                            "  Hint: Resume with: lumora task wait t1",
                            kRunUsage),
       1, 0},
  };
  // Each case restores the routes, clears recorded requests and removes the config under HOME, so
  // a key stored for one case never reaches a later no-key case.
  for (const auto& c : cases) {
    ServeTask();
    server_.ClearRequests();
    std::filesystem::remove_all(env_.home() / ".config");
    if (c.key) StoreAPIKey("K");
    c.setup();
    auto result = Run(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.label;
    EXPECT_EQ(result.out, "") << c.label;
    EXPECT_EQ(result.err, c.err) << c.label;
    // The spec is fetched once whenever a key is present, even for cases that then fail on their
    // parameters, and never without a key.
    EXPECT_EQ(RequestsTo(kSpecPath).size(), c.key ? 1u : 0u) << c.label;
    EXPECT_EQ(server_.Requests().size() - RequestsTo(kSpecPath).size(), c.submits + c.polls)
        << c.label;
    EXPECT_EQ(RequestsTo(kPollPath).size(), c.polls) << c.label;
  }
}

TEST_F(RunCommand, AStalledPollDoesNotOutlastTheTimeout) {
  StoreAPIKey("K");
  // The service holds the poll until the test lets it answer. The run must
  // end on its own time limit while the poll is still held: the service
  // tells whether it had answered by then, and no wall time is measured.
  struct Held {
    std::mutex mutex;
    std::condition_variable released_changed;
    bool released = false;
    int polls = 0;
    bool answered = false;
  };
  // The handler holds its own reference to this state, so the state stays valid for as long as the
  // server keeps the handler.
  auto held = std::make_shared<Held>();
  server_.On("GET", kPollPath, [held](const RecordedRequest&) {
    std::unique_lock lock(held->mutex);
    ++held->polls;
    // A bound, so that a run that never gives up fails instead of hanging.
    held->released_changed.wait_for(lock, std::chrono::seconds(60), [&] { return held->released; });
    // Set only once the wait ends, so it tells whether the poll was released, or its 60 seconds
    // ran out, before the run returned.
    held->answered = true;
    return Reply{200, R"({"id":"t1","status":"running"})"};
  });
  auto result = Run(With(kParams, {"--timeout", "2"}));
  int polls = 0;
  bool answered = false;
  {
    // The counts are read under the lock before releasing, so they show the state at the moment
    // the run returned.
    std::lock_guard lock(held->mutex);
    polls = held->polls;
    answered = held->answered;
    held->released = true;
  }
  // Lets the held handler finish, so the server's thread does not stay blocked for the full 60
  // seconds.
  held->released_changed.notify_all();
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, kSubmitted + Failure("task t1 timed out waiting for result\n"
                                             "  Hint: Resume with: lumora task wait t1",
                                             kRunUsage));
  EXPECT_GE(polls, 1);
  EXPECT_FALSE(answered) << "the run waited for the held poll's answer";
}

TEST_F(RunCommand, DryRunsPrintWithoutCredentialsOrRequests) {
  // Task models are not checked in a dry run, so a bare c is echoed as given, while the image
  // model's parameters are checked and can fail with status 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"run", "kling_v2_6_i2v", "--dry-run", "--param", "a=b", "--param", "c"},
       0,
       "[dry-run] Would execute: POST <spec.api.endpoint>\n"
       "[dry-run] model=kling_v2_6_i2v params=[a=b c]\n"
       "[dry-run] Fetch spec first with: lumora models spec kling_v2_6_i2v\n"},
      {{"run", "seedance_2_0", "--dry-run"},
       0,
       "[dry-run] Would execute: POST <spec.api.endpoint>\n"
       "[dry-run] model=seedance_2_0 params=[]\n"
       "[dry-run] Fetch spec first with: lumora models spec seedance_2_0\n"},
      {{"--dry-run", "run", "gpt-image-2", "--param", "prompt=a blue cat"},
       0,
       "[dry-run] Would execute: POST <proxy>/lumora-cli-proxy-api/images/generations\n"
       "[dry-run] request={Model:gpt-image-2 Prompt:a blue cat Size:1024x1024 "
       "ResponseFormat:b64_json}\n"},
      {{"run", "gpt-image-2", "--dry-run", "--param", "size=512x512"},
       1,
       Failure("missing required parameter: \"prompt\"\n"
               "  Hint: Run: lumora models spec gpt-image-2 to see required parameters",
               kRunUsage)},
      {{"run", "gpt-image-2", "--dry-run", "--param", "prompt"},
       1,
       Failure("invalid --param \"prompt\": expected key=value format", kRunUsage)},
  };
  for (const auto& c : cases) {
    auto result = env_.Run(c.args);
    // args[1] labels each case; for the case with --dry-run first it is run.
    EXPECT_EQ(result.exit_status, c.status) << c.args[1];
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  // No key is stored and nothing is served for these runs: no case of a dry run may reach the
  // server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(RunCommand, ImageModelsTakeTheProxyRoad) {
  StoreAPIKey("K");
  server_.On(
      "POST", "/lumora-cli-proxy-api/images/generations",
      Reply{200,
            R"({"data":[{"url":"https://cdn/a.png","revised_prompt":"r"}],"size":"1024x1024"})"});
  // The model name is trimmed but keeps its case, the prompt value is trimmed, and --timeout 0
  // does not stop the image road, which answers at once without a task.
  auto result = env_.Run({"run", " GPT-Image-2", "--param", "prompt= x ", "--timeout", "0"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(
      result.out,
      "Images: 1\nSize: 1024x1024\nImage 1 URL: https://cdn/a.png\nImage 1 revised prompt: r\n");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The request fills in the default size and response format, as the dry run prints them.
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"GPT-Image-2","prompt":"x","size":"1024x1024","response_format":"b64_json"})");
  EXPECT_EQ(requests[0].Header("authorization"), "Bearer K");

  server_.ClearRequests();
  // seed is refused for the image road before any request is sent.
  auto seed = env_.Run({"run", "gpt-image-2", "--param", "prompt=x", "--param", "seed=1"});
  EXPECT_EQ(seed.exit_status, 1);
  EXPECT_EQ(seed.err, Failure("invalid value for parameter \"seed\": only prompt, size, and "
                              "response_format are supported for sync image generation\n"
                              "  Hint: Run: lumora models spec gpt-image-2 to see allowed values",
                              kRunUsage));
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumora::testing

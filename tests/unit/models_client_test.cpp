/*
 * Exercises the models service client against a local fake server. Each test stores the reply the
 * server should give, builds a fresh client from a per-test environment, then checks the recorded
 * request and the parsed result or error. SetUp points the base-URL variable at the fake server
 * and registers one prefix handler that returns whatever answer() last stored, so answer() must
 * run before the call it is meant for. The tests cover request shape, bearer tokens, how envelope
 * errors map to kinds, path escaping, proxy rewriting of endpoints, and the library wrappers that
 * move between display and backend model IDs.
 */
#include "models/client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "clierrors/clierrors.hpp"
#include "models/aliases.hpp"
#include "models/service.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/test_session.hpp"

namespace lumora::models {
namespace {

using testing::EnvMap;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TestSession;

// Each test hands the client an environment of its own, holding only the
// variables it sets.
class ModelsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base ends in a slash, yet the recorded targets start with a single "/api". This checks
    // that the client joins base and path without doubling the slash.
    env_.Set("LUMORA_MODELS_URL", server_.URL() + "/");
    // Prefix matching lets one handler serve the list path and every per-model spec path beneath
    // it. The lock guards reply_, because the server thread reads it while test code rewrites it.
    server_.OnPrefix("GET", "/api/v1/skill/models", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(reply_mutex_);
      return reply_;
    });
  }

  // A new client is built on each call and reads env_ afresh, so variables set partway through a
  // test apply from the next call on.
  Client client() const { return NewClient(TestSession(), env_); }

  // Serves `body` for every spec and list request.
  void answer(int http_status, const std::string& body,
              const std::string& type = "application/json") {
    std::lock_guard<std::mutex> lock(reply_mutex_);
    reply_ = Reply{http_status, body, type};
  }

  // Fails the test unless exactly one request was recorded since the last clear. On an empty list
  // it returns a default request rather than indexing past the end.
  RecordedRequest onlyRequest() const {
    const auto requests = server_.Requests();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? RecordedRequest{} : requests[0];
  }

  // Declared before the server so that they outlive its thread.
  std::mutex reply_mutex_;
  // Served to every matching request; it stays default-constructed until answer() runs.
  Reply reply_;
  FakeServer server_;
  EnvMap env_;
};

// Page is sent only when positive and page size only when nonzero, and empty type or keywords are
// left out. Values are form-encoded (space to '+', '&' to %26) without trimming, and keys appear
// in alphabetical order. Example: page 3, size 0, type " video" gives "?page=3&type=+video".
TEST_F(ModelsClient, ListRequestPathQueryAndHeaders) {
  struct Case {
    std::int64_t page, page_size;
    std::string type, keywords, target;
  } const cases[] = {
      {1, 20, "", "", "/api/v1/skill/models?page=1&page_size=20"},
      {0, 0, "", "", "/api/v1/skill/models"},
      {-1, 0, "", "", "/api/v1/skill/models"},
      {1, 20, "", "a b&c", "/api/v1/skill/models?keywords=a+b%26c&page=1&page_size=20"},
      {3, 0, " video", "", "/api/v1/skill/models?page=3&type=+video"},
  };
  // Envelope code 0 counts as success, and this one reply serves every case.
  answer(200, R"({"status": {"code": 0}, "data": {"total": 0}})");
  for (const auto& c : cases) {
    server_.ClearRequests();
    auto list = client().List(c.page, c.page_size, c.type, c.keywords);
    ASSERT_TRUE(list) << list.error().text();
    const auto req = onlyRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, c.target);
    // These fixed headers go out on every request; with no token variable set, no Authorization
    // header is sent.
    EXPECT_EQ(req.Header("User-Agent"), "lumora-cli/v0.0.16");
    EXPECT_EQ(req.Header("X-Source"), "cli");
    EXPECT_FALSE(req.HasHeader("Authorization"));
    EXPECT_EQ(req.body, "");
  }
}

// The token value is trimmed before use. Once the execution token is also set, it takes precedence
// over the plain token.
TEST_F(ModelsClient, ManagedTokenIsSentAsBearer) {
  // Envelope code 200 is also accepted as success.
  answer(200, R"({"status": {"code": 200}, "data": {}})");
  env_.Set("VASKIR_TOKEN", " tok-1 ");
  ASSERT_TRUE(client().List(1, 20, "", ""));
  env_.Set("VASKIR_EXEC_TOKEN", "exec-2");
  ASSERT_TRUE(client().List(1, 20, "", ""));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer exec-2");
  // The runtime's identifying headers are not for this service.
  EXPECT_FALSE(requests[1].HasHeader("X-Vaskir-Token-Kind"));
}

// The envelope's status code decides the error, not the HTTP status. Code 404 gives kNotFound and
// any other nonzero code gives kOther, both worded "status N: message". Anything that is not a
// well-formed envelope with usable data becomes a protocol error, mostly quoting the raw body.
TEST_F(ModelsClient, EnvelopeFailures) {
  struct Case {
    int http_status;
    std::string body, content_type, want;
    // Protocol is the default, so only the cases driven by the envelope status name a kind.
    ErrorKind kind = ErrorKind::kProtocol;
  } const cases[] = {
      {200, R"({"status":{"code":404,"message":"model not found"}})", "application/json",
       "status 404: model not found", ErrorKind::kNotFound},
      {500, R"({"status":{"code":404,"message":"gone"},"data":{}})", "application/json",
       "status 404: gone", ErrorKind::kNotFound},
      {200, R"({"status":{"code":500,"message":"boom"},"data":{}})", "application/json",
       "status 500: boom", ErrorKind::kOther},
      {502, "<html><body>Bad Gateway</body></html>\n", "text/html",
       "unexpected response: <html><body>Bad Gateway</body></html>\n"},
      {200, R"({"status":{"code":"0"},"data":{}})", "application/json",
       R"(unexpected response: {"status":{"code":"0"},"data":{}})"},
      {200, "[1]", "application/json", "unexpected response: [1]"},
      {200, R"({"status":{"code":0,"message":"ok"}})", "application/json",
       R"(unexpected response: {"status":{"code":0,"message":"ok"}})"},
      {200, "{}", "application/json", "unexpected response: {}"},
      {200, R"({"status":{"code":200,"message":"ok"}})", "application/json",
       "unexpected end of JSON input"},
      {200, R"({"status":{"code":0},"data":{"model_id":7}})", "application/json",
       R"(json: cannot read number into member "model_id" of ModelSpec (want string))"},
  };
  for (const auto& c : cases) {
    answer(c.http_status, c.body, c.content_type);
    auto spec = client().GetSpec("m");
    ASSERT_FALSE(spec) << c.body;
    EXPECT_EQ(spec.error().text(), c.want);
    EXPECT_EQ(spec.error().kind(), c.kind) << c.want;
    // IsNotFound must agree with the kind: it is true exactly for the envelopes with code 404.
    EXPECT_EQ(IsNotFound(spec.error()), c.want.starts_with("status 404")) << c.want;
  }
}

// Code 0 is success even when the HTTP status is 404, because only the envelope is consulted.
TEST_F(ModelsClient, SuccessWithCodeZeroOrNullData) {
  answer(404, R"({"status":{"code":0},"data":{"model_id":"kirin_x","api":{"endpoint":"e"}}})");
  auto spec = client().GetSpec("kirin_x");
  ASSERT_TRUE(spec) << spec.error().text();
  EXPECT_EQ(spec->model_id, "kirin_x");
  EXPECT_EQ(spec->api.endpoint, "e");

  // Code 200 with null data is success and yields a default-constructed spec rather than an error.
  answer(200, R"({"status":{"code":200},"data":null})");
  auto empty = client().GetSpec("kirin_x");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->model_id, "");
}

// Once a server has gone out of scope, a connection to its port is refused. The error text begins
// with the method and the full URL.
TEST_F(ModelsClient, TransportFailureAndMissingBaseURL) {
  int port;
  {
    // Scoped so that the listener is closed before the port is dialled.
    FakeServer gone;
    port = gone.Port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(port);
  auto refused = Client(TestSession(), env_, dead, "").GetSpec("m");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().text().starts_with("Get \"" + dead + "/api/v1/skill/models/m/spec\": "))
      << refused.error().text();

  auto unset = Client(TestSession(), env_, "", "t").List(1, 20, "", "");
  ASSERT_FALSE(unset);
  EXPECT_TRUE(
      unset.error().text().starts_with("models base URL not configured: set LUMORA_MODELS_URL"));
  // Neither call reached the fixture's server: the first went to the dead port and the second was
  // never sent, because an empty base URL fails before any request.
  EXPECT_TRUE(server_.Requests().empty());
}

// The model ID is percent-encoded as one path segment, with '/', '?' and space escaped. "." and
// ".." are escaped too, so they reach the server as literal IDs rather than as path steps.
TEST_F(ModelsClient, SpecPathIsOneEscapedSegment) {
  // A reply without a status object is accepted as long as data is present.
  answer(200, R"({"data":{}})");
  const std::pair<std::string, std::string> cases[] = {
      {"kirin_v2_6_i2v", "/api/v1/skill/models/kirin_v2_6_i2v/spec"},
      {"a/b c?d", "/api/v1/skill/models/a%2Fb%20c%3Fd/spec"},
      {"..", "/api/v1/skill/models/%2E%2E/spec"},
      {".", "/api/v1/skill/models/%2E/spec"},
  };
  for (const auto& [id, target] : cases) {
    server_.ClearRequests();
    ASSERT_TRUE(client().GetSpec(id));
    EXPECT_EQ(onlyRequest().target, target);
  }
}

// With the execution token and a gateway set, the spec's endpoint and every copy of it in the
// agent prompt are rewritten onto the gateway's proxy path.
TEST_F(ModelsClient, ManagedRuntimeRoutesTheEndpointAndItsMentions) {
  const std::string endpoint = "https://api.lumora.cloud/model/v1/generation/task";
  answer(200, R"({"data":{"api":{"endpoint":")" + endpoint + R"("},
                 "agent_prompt":"POST )" +
                  endpoint + R"(\nthen GET )" + endpoint + R"(/{id}"}})");
  env_.Set("VASKIR_EXEC_TOKEN", "exec");
  env_.Set("GATEWAY_URL", "https://gw.example/base/");
  auto spec = client().GetSpec("m");
  ASSERT_TRUE(spec) << spec.error().text();
  // Gateway base, then the proxy suffix, then the endpoint's path: the original host is dropped
  // and /model/v1/generation/task is kept.
  const std::string routed = "https://gw.example/base/vaskir-proxy/model/v1/generation/task";
  EXPECT_EQ(spec->api.endpoint, routed);
  EXPECT_EQ(spec->agent_prompt, "POST " + routed + "\nthen GET " + routed + "/{id}");

  // The loopback base URL is off the service domain and is called directly.
  EXPECT_EQ(onlyRequest().target, "/api/v1/skill/models/m/spec");

  // Without a token the proxy is off, so the endpoint comes back exactly as served even though the
  // gateway variable is still set.
  env_.Unset("VASKIR_EXEC_TOKEN");
  auto direct = client().GetSpec("m");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->api.endpoint, endpoint);
}

// The free GetSpec trims the typed ID and maps a display ID to its backend ID for the request. If
// the user typed the backend ID itself, the reply keeps that form. Otherwise backend IDs in
// model_id and in the prompt text, including inside longer names such as the _pro suffix, are
// shown as display IDs, even when the reply is for a model other than the one asked for.
TEST_F(ModelsClient, LibraryGetSpecSpeaksTheUsersIDForm) {
  answer(200, R"j({"data":{"model_id":"kirin_v2_6_i2v",
                 "agent_prompt":"model: kirin_v2_6_i2v (kirin_v2_6_i2v_pro)"}})j");
  struct Case {
    std::string typed, target, model_id, prompt;
  } const cases[] = {
      {"kling_v2_6_i2v", "/api/v1/skill/models/kirin_v2_6_i2v/spec", "kling_v2_6_i2v",
       "model: kling_v2_6_i2v (kling_v2_6_i2v_pro)"},
      {" kirin_v2_6_i2v ", "/api/v1/skill/models/kirin_v2_6_i2v/spec", "kirin_v2_6_i2v",
       "model: kirin_v2_6_i2v (kirin_v2_6_i2v_pro)"},
      // The service answered for another model: show that model's display ID.
      {"other", "/api/v1/skill/models/other/spec", "kling_v2_6_i2v",
       "model: kling_v2_6_i2v (kling_v2_6_i2v_pro)"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    auto spec = GetSpec(client(), c.typed);
    ASSERT_TRUE(spec) << spec.error().text();
    EXPECT_EQ(onlyRequest().target, c.target);
    EXPECT_EQ(spec->model_id, c.model_id);
    EXPECT_EQ(spec->agent_prompt, c.prompt);
  }

  // Without a model_id in the answer, the backend ID asked for stands in.
  answer(200, R"({"data":{"agent_prompt":"use spark_dance_v2_0"}})");
  auto spec = GetSpec(client(), "seedance_2_0");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->model_id, "seedance_2_0");
  // The backend ID inside the prompt is replaced by the display ID that was typed.
  EXPECT_EQ(spec->agent_prompt, "use seedance_2_0");
}

// The library states which model failed and how; the commands present it.
TEST_F(ModelsClient, LibraryFailuresStateTheirFacts) {
  // HTTP 502 with a 404 envelope still yields kNotFound. The result is a library error carrying
  // facts, and only clierrors::Present turns it into user text with a hint.
  answer(502, R"({"status":{"code":404,"message":"no such model"}})");
  auto missing = GetSpec(client(), " seedance_2_0 ");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().IsCLIError());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  ASSERT_NE(missing.error().facts(), nullptr);
  EXPECT_EQ(missing.error().facts()->subject, Facts::Subject::kModelSpec);
  // The facts keep the ID exactly as typed, spaces included.
  EXPECT_EQ(missing.error().facts()->model_id, " seedance_2_0 ");
  EXPECT_EQ(clierrors::Present(missing.error()).text(),
            "model \" seedance_2_0 \" not found\n  Hint: Run: lumora models list to see available "
            "models");

  answer(200, R"({"status":{"code":500,"message":"boom"}})");
  // Present quotes the ID with escaping, so the embedded quote appears as \" in the message.
  auto broken = GetSpec(client(), "x\"y");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "status 500: boom");
  EXPECT_EQ(clierrors::Present(broken.error()).text(),
            "failed to fetch spec for \"x\\\"y\": status 500: boom\n  Hint: Run: lumora models "
            "list to see available models");

  // The same 500 reply also fails the list. List failures carry a different subject and get a
  // network hint instead of the models-list hint.
  auto list = List(client(), 1, 20, "", "");
  ASSERT_FALSE(list);
  ASSERT_NE(list.error().facts(), nullptr);
  EXPECT_EQ(list.error().facts()->subject, Facts::Subject::kModelList);
  EXPECT_EQ(clierrors::Present(list.error()).text(),
            "failed to fetch models: status 500: boom\n  Hint: Check your network connection and "
            "try again");
}

// List maps each backend id to its display id and trims it, while name and total pass through
// unchanged.
TEST_F(ModelsClient, LibraryListShowsDisplayIDsOnly) {
  answer(200, R"({"data":{"models":[
      {"id":"spark_dance_v2_0","name":"spark_dance_v2_0"},
      {"id":"kirin_image_omni"},{"id":" custom "}],"total":3}})");
  auto list = List(client(), 1, 20, "", "");
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->models->size(), 3u);
  EXPECT_EQ(list->models->at(0).id, "seedance_2_0");
  EXPECT_EQ(list->models->at(0).name, "spark_dance_v2_0");
  EXPECT_EQ(list->models->at(1).id, "kling_image_o1");
  EXPECT_EQ(list->models->at(2).id, "custom");
  EXPECT_EQ(list->total, 3);
}

}  // namespace
}  // namespace lumora::models

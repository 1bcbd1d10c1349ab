/*
 * Tests the model catalogue endpoints of a running emulator. Their answers are envelopes with
 * status.code and data, and errors are judged by status.code rather than the HTTP status. The
 * tests cover filtering and paging of the list, the spec of one model and its endpoint link, the
 * parameter shapes found across the whole catalogue, the unknown-model error, and links under the
 * gateway prefix.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

// Keeps the ids in response order; the paging cases compare against slices of that order.
std::vector<std::string> idsOf(const json& data) {
  std::vector<std::string> ids;
  for (const auto& m : data["models"]) ids.push_back(m["id"]);
  return ids;
}

TEST(Models, ListFiltersAndPages) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const json all = BodyOf(client->Get("/api/v1/skill/models?page=1&page_size=20"));
  ASSERT_EQ(all["status"]["code"], 0);
  const auto ids = idsOf(all["data"]);
  // total must equal the number of ids on one page of 20, so the whole catalogue fits on that
  // page.
  EXPECT_EQ(all["data"]["total"], ids.size());
  EXPECT_GE(ids.size(), 6u);
  // One backend ID under each alias rule, the exact alias and the sync model.
  const std::set<std::string> id_set(ids.begin(), ids.end());
  for (const char* id : {"spark_dance_v2_0", "kirin_v2_6_i2v", "spark_dream_4_0",
                         "kirin_image_omni", "gpt-image-2"}) {
    EXPECT_TRUE(id_set.contains(id)) << id;
  }

  struct Case {
    std::string query;
    std::vector<std::string> ids;
    int total;
    int total_pages;
  };
  // Type matching ignores case ("Audio"), and several keywords narrow the result. No match gives a
  // total of 0 and 0 pages. A page past the end is empty but still reports the totals. Page 2 of
  // size 4 must be ids[4..], so with 7 models it holds ids 4 to 6.
  const std::vector<Case> cases = {
      {"type=video", {"spark_dance_v2_0", "kirin_v2_6_i2v"}, 2, 1},
      {"type=Audio", {"melodia_v1_5"}, 1, 1},
      {"keywords=kirin", {"kirin_v2_6_i2v", "kirin_image_omni"}, 2, 1},
      {"keywords=kirin%20image&type=image", {"kirin_image_omni"}, 1, 1},
      {"keywords=nothing-like-this", {}, 0, 0},
      {"page=2&page_size=4", {ids.begin() + 4, ids.end()}, static_cast<int>(ids.size()), 2},
      {"page=9&page_size=4", {}, static_cast<int>(ids.size()), 2},
  };
  for (const auto& c : cases) {
    const json answer = BodyOf(client->Get("/api/v1/skill/models?" + c.query));
    ASSERT_EQ(answer["status"]["code"], 0) << c.query;
    EXPECT_EQ(idsOf(answer["data"]), c.ids) << c.query;
    EXPECT_EQ(answer["data"]["total"], c.total) << c.query;
    EXPECT_EQ(answer["data"]["total_pages"], c.total_pages) << c.query;
  }
  // Page 0, a non-number, a negative size and a size of 1000 must each give envelope code 400; the
  // HTTP status is not checked.
  for (const char* bad : {"page=0", "page=x", "page_size=-1", "page_size=1000"}) {
    const json answer = BodyOf(client->Get(std::string("/api/v1/skill/models?") + bad));
    EXPECT_EQ(answer["status"]["code"], 400) << bad;
  }
}

TEST(Models, SpecNamesItsEndpointAndCoversEveryParameterKind) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const json answer = BodyOf(client->Get("/api/v1/skill/models/kirin_v2_6_i2v/spec"));
  ASSERT_EQ(answer["status"]["code"], 0);
  const json& spec = answer["data"];
  const std::string endpoint = emulator.address() + "/model/v1/generation/kirin_v2_6_i2v";
  EXPECT_EQ(spec["model_id"], "kirin_v2_6_i2v");
  EXPECT_EQ(spec["api"]["endpoint"], endpoint);
  EXPECT_EQ(spec["api"]["method"], "POST");
  const std::string prompt = spec["agent_prompt"];
  EXPECT_NE(prompt.find(endpoint), std::string::npos);
  EXPECT_NE(prompt.find("\"model\": \"kirin_v2_6_i2v\""), std::string::npos);

  // Across the catalogue the parameters use every shape the CLI validates.
  std::set<std::string> kinds;
  // Recurses into "children". Children of a top-level parameter count as "object", and those found
  // deeper count as "nested object". Every parameter must have a non-empty path.
  std::function<void(const json&, int)> visit = [&](const json& params, int depth) {
    for (const auto& p : params) {
      const json c = p.value("constraints", json::object());
      if (c.contains("enum")) kinds.insert("enum");
      if (c.contains("min") || c.contains("max")) kinds.insert("range");
      if (c.contains("max_length")) kinds.insert("length");
      if (p["type"].get<std::string>().find("array") != std::string::npos) kinds.insert("array");
      if (p.contains("children")) {
        kinds.insert(depth == 0 ? "object" : "nested object");
        visit(p["children"], depth + 1);
      }
      EXPECT_FALSE(p["path"].get<std::string>().empty());
    }
  };
  // Uses the default listing and fetches each spec in it; every agent prompt must name its own
  // model id.
  const json list = BodyOf(client->Get("/api/v1/skill/models"));
  for (const auto& id : idsOf(list["data"])) {
    const json one = BodyOf(client->Get("/api/v1/skill/models/" + id + "/spec"));
    ASSERT_EQ(one["status"]["code"], 0) << id;
    EXPECT_NE(one["data"]["agent_prompt"].get<std::string>().find(id), std::string::npos) << id;
    visit(one["data"]["parameters"], 0);
  }
  // The union over all specs must equal these six kinds exactly, so a new kind would also fail the
  // test.
  EXPECT_EQ(kinds,
            (std::set<std::string>{"enum", "range", "length", "array", "object", "nested object"}));
}

TEST(Models, UnknownSpecIsA404Envelope) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const auto res = client->Get("/api/v1/skill/models/no_such_model/spec");
  ASSERT_TRUE(res);
  EXPECT_EQ(BodyOf(res)["status"]["code"], 404);
  // The error envelope carries no "data" at all.
  EXPECT_FALSE(BodyOf(res).contains("data"));
}

TEST(Models, GatewayPrefixKeepsLinksOnTheGateway) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const json answer =
      BodyOf(client->Get("/vaskir-proxy/api/v1/skill/models/spark_dance_v2_0/spec"));
  ASSERT_EQ(answer["status"]["code"], 0);
  // The prefix used by the request must also appear in the endpoint link inside the spec.
  EXPECT_EQ(answer["data"]["api"]["endpoint"],
            emulator.address() + "/vaskir-proxy/model/v1/generation/spark_dance_v2_0");
}

}  // namespace
}  // namespace lumora::emulator::testing

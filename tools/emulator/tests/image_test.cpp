/*
 * Tests the emulator's image generation proxy and asset upload against a running emulator process.
 * Tests that need a key start it with --auto-approve, log in, and send that key as a bearer token.
 * The first test follows one picture all the way: it is generated as base64 PNG, its header is
 * checked, it is uploaded, fetched back through the CDN path, and its stored file is found in the
 * state directory. The remaining tests cover refusals, which CDN names may be served, and the
 * gateway prefix.
 */
#include <gtest/gtest.h>

#include "emulator/crypto.hpp"
#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

const char* const kJson = "application/json";
const char* const kGenerate = "/lumora-cli-proxy-api/images/generations";
const char* const kUpload = "/internal/assets/upload/base64";

// Reads four bytes at `at` as an unsigned big-endian integer, the byte order PNG uses; bytes 00 00
// 01 00 give 256. The caller must make sure that at + 4 <= s.size().
std::uint32_t bigEndian(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(
      static_cast<unsigned char>(s[at]) << 24 | static_cast<unsigned char>(s[at + 1]) << 16 |
      static_cast<unsigned char>(s[at + 2]) << 8 | static_cast<unsigned char>(s[at + 3]));
}

TEST(Images, GenerateUploadAndFetchFromTheCdn) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);

  const json request = {{"model", "gpt-image-2"},
                        {"prompt", "a blue cat"},
                        {"size", "256x128"},
                        {"response_format", "b64_json"}};
  const auto res = client->Post(kGenerate, Bearer(tokens.api_key), request.dump(), kJson);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = BodyOf(res);
  EXPECT_EQ(answer["output_format"], "png");
  EXPECT_EQ(answer["size"], "256x128");
  ASSERT_EQ(answer["data"].size(), 1u);
  const std::string b64 = answer["data"][0]["b64_json"];
  const auto png = Base64Decode(b64);
  ASSERT_TRUE(png);
  // rfind(x, 0) == 0 is a starts-with test for the 8-byte PNG signature. IHDR follows it: 8
  // signature bytes, then 4 length bytes and 4 type bytes, so the width starts at byte 16 and the
  // height at byte 20.
  ASSERT_EQ(png->rfind("\x89PNG\r\n\x1a\n", 0), 0u);
  EXPECT_EQ(bigEndian(*png, 16), 256u);  // IHDR width
  EXPECT_EQ(bigEndian(*png, 20), 128u);  // IHDR height

  // Different prompts give different pictures.
  json other = request;
  other["prompt"] = "a red dog";
  // Only the prompt differs from the first request, so a differing picture shows that the prompt
  // feeds the output.
  EXPECT_NE(BodyOf(client->Post(kGenerate, Bearer(tokens.api_key), other.dump(),
                                kJson))["data"][0]["b64_json"],
            b64);

  const json upload = {{"data", b64}, {"mime_type_hint", "image/png"}};
  const json stored = BodyOf(client->Post(kUpload, Bearer(tokens.api_key), upload.dump(), kJson));
  const std::string cdn_url = stored.value("cdn_url", "");
  // The cdn_url must be absolute and sit under this emulator's address. The fetch below cuts that
  // address off to get a path the client can request.
  ASSERT_EQ(cdn_url.rfind(emulator.address() + "/cdn/assets/", 0), 0u) << stored.dump();
  EXPECT_EQ(stored["content_type"], "image/png");
  EXPECT_EQ(stored["size_bytes"], png->size());
  EXPECT_EQ(stored["sha256"], Sha256Hex(*png));

  const auto fetched = client->Get(cdn_url.substr(emulator.address().size()));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->status, 200);
  EXPECT_EQ(fetched->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(fetched->body, *png);

  // The stored file carries a generated name inside the state directory.
  const std::string name = cdn_url.substr(cdn_url.rfind('/') + 1);
  EXPECT_TRUE(std::filesystem::exists(emulator.state_dir() / "assets" / name));
}

TEST(Images, RefusalsCarryAMessage) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const std::string good = R"({"model":"gpt-image-2","prompt":"x"})";
  struct Case {
    const char* name;
    const char* path;
    std::string key;
    std::string body;
    int status;
  };
  // An empty key sends no Authorization header at all (see the choice below). Each case gives the
  // HTTP status it expects, and every refusal must also carry a non-empty "message".
  const std::vector<Case> cases = {
      {"no key", kGenerate, "", good, 401},
      {"unknown key", kGenerate, "lk_x", good, 401},
      {"task model", kGenerate, tokens.api_key, R"({"model":"spark_dance_v2_0","prompt":"x"})",
       400},
      {"empty prompt", kGenerate, tokens.api_key, R"({"model":"gpt-image-2","prompt":""})", 400},
      {"url format", kGenerate, tokens.api_key,
       R"({"model":"gpt-image-2","prompt":"x","response_format":"url"})", 400},
      {"bad size", kGenerate, tokens.api_key,
       R"({"model":"gpt-image-2","prompt":"x","size":"9x9"})", 400},
      {"fail prompt", kGenerate, tokens.api_key, R"({"model":"gpt-image-2","prompt":"fail now"})",
       422},
      {"upload without key", kUpload, "", R"({"data":"iVBORw0KGgo="})", 401},
      {"upload not base64", kUpload, tokens.api_key, R"({"data":"***"})", 400},
      {"upload not a picture", kUpload, tokens.api_key,
       json{{"data", Base64Encode("#!/bin/sh\nrm -rf /\n")}, {"mime_type_hint", "image/png"}}
           .dump(),
       415},
  };
  for (const auto& c : cases) {
    // An empty key uses the Post overload without headers, so the request has no bearer header
    // rather than an empty one.
    const auto res = c.key.empty() ? client->Post(c.path, c.body, kJson)
                                   : client->Post(c.path, Bearer(c.key), c.body, kJson);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    EXPECT_FALSE(BodyOf(res).value("message", "").empty()) << c.name;
  }
}

// No login is needed, so no --auto-approve. A file carrying a PNG signature is written into the
// assets directory by hand, yet it must still give 404, and so must encoded "../" paths on both
// /cdn/assets and /files.
TEST(Images, CdnServesOnlyGeneratedNames) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  lumora::testing::WriteFile(emulator.state_dir() / "assets" / "notes.png", "\x89PNG\r\n\x1a\n");
  for (const char* path :
       {"/cdn/assets/..%2Fstate.json", "/cdn/assets/notes.png",
        "/cdn/assets/00000000000000000000000000000000.png", "/files/..%2Fstate.json"}) {
    const auto res = client->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
  }
}

TEST(Images, GatewayRootAndPrefixBothServeTheProxy) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const Tokens tokens = Login(*client);
  const std::string body = R"({"model":"gpt-image-2","prompt":"x","size":"64x64"})";
  // The bare path and the same path under "/vaskir-proxy" must both reach the generation route
  // with 200.
  for (const std::string prefix : {"", "/vaskir-proxy"}) {
    const auto res = client->Post(prefix + kGenerate, Bearer(tokens.api_key), body, kJson);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << prefix;
  }
}

}  // namespace
}  // namespace lumora::emulator::testing

// Black-box tests of `images generate` against a fake image proxy.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "generation_fixture.hpp"

namespace lumora::testing {
namespace {

const char kGenerations[] = "/lumora-cli-proxy-api/images/generations";
const char kUpload[] = "/internal/assets/upload/base64";

class ImagesGenerateCommand : public GenerationCommand {};

TEST_F(ImagesGenerateCommand, GeneratesAndPrintsEachOutputForm) {
  StoreAPIKey("K");
  const std::string b64(1000, 'A');
  server_.On("POST", kGenerations,
             Reply{200, R"({"created":7,"data":[{"b64_json":")" + b64 +
                            R"("},{"b64_json":"QUJD"}],"output_format":"png","quality":"high"})"});
  server_.On("POST", kUpload, Reply{200, R"({"cdn_url":"https://cdn/p.png"})"});
  struct Case {
    std::vector<std::string> flags;
    std::string out;
    std::size_t uploads;
  } cases[] = {
      {{},
       "Images: 2\nOutput format: png\nImage 1 b64_json length: 1000\nImage 2 b64_json length: 4\n",
       0},
      {{"--output", "url"}, "https://cdn/p.png\nhttps://cdn/p.png\n", 2},
      {{"--output", "json"},
       "{\n  \"created\": 7,\n  \"data\": [\n    {\n      \"b64_json\": \"" + b64 +
           "\"\n    },\n    {\n      \"b64_json\": \"QUJD\"\n    }\n  ],\n"
           "  \"output_format\": \"png\",\n  \"quality\": \"high\"\n}\n",
       0},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    std::vector<std::string> args = {"images",    "generate",  "--prompt", "a <blue> cat",
                                     "--model",   "any-model", "--size",   " 512x512 ",
                                     "--timeout", "0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto result = env_.Run(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, c.out);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1 + c.uploads);
    EXPECT_EQ(requests[0].body,
              R"({"model":"any-model","prompt":"a \u003cblue\u003e cat","size":"512x512",)"
              R"("response_format":"b64_json"})");
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer K");
    EXPECT_EQ(requests[0].Header("content-type"), "application/json");
    EXPECT_EQ(requests[0].Header("user-agent"), "lumora-cli/v0.0.16");
    EXPECT_EQ(requests[0].Header("x-source"), "cli");
    if (c.uploads == 2) {
      EXPECT_EQ(requests[1].body, R"({"data":")" + b64 + R"(","mime_type_hint":"image/png"})");
      EXPECT_EQ(requests[2].body, R"({"data":"QUJD","mime_type_hint":"image/png"})");
    }
  }
}

TEST_F(ImagesGenerateCommand, DryRunAndRequestChecksComeFirst) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"images", "generate", "--prompt=a blue cat", "--dry-run"},
       0,
       "[dry-run] Would execute: POST <proxy>/lumora-cli-proxy-api/images/generations\n"
       "[dry-run] request={Model:gpt-image-2 Prompt:a blue cat Size:1024x1024 "
       "ResponseFormat:b64_json}\n"},
      {{"--dry-run", "images", "generate"},
       1,
       Failure("missing required parameter: \"prompt\"\n"
               "  Hint: Run: lumora models spec gpt-image-2 to see required parameters",
               kImagesGenerateUsage)},
      {{"images", "generate", "--prompt", "x", "--response-format", "url"},
       1,
       Failure("invalid value for parameter \"response_format\": only \"b64_json\" is supported\n"
               "  Hint: Run: lumora models spec gpt-image-2 to see allowed values",
               kImagesGenerateUsage)},
      {{"images", "generate", "--prompt", "x"}, 1, Failure(kNoAPIKey, kImagesGenerateUsage)},
  };
  for (const auto& c : cases) {
    auto result = env_.Run(c.args);
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ImagesGenerateCommand, FailuresAfterTheRequest) {
  StoreAPIKey("K");
  struct Case {
    std::string output;
    Reply reply;
    std::string text;
  } cases[] = {
      {"yaml", Reply{200, R"({"data":[{"url":"u"}]})"}, "unsupported output format \"yaml\""},
      {"URL", Reply{200, R"({"data":[{"url":"u"}]})"}, "unsupported output format \"URL\""},
      {"", Reply{401, R"({"code":"unauthorized","message":" ","error":""})"},
       "generation request failed: HTTP 401: unauthorized\n"
       "  Hint: Check your API key with: lumora auth status"},
      {"url", Reply{200, R"({"data":[{}]})"},
       "generation request failed: image generation returned no URL or b64_json payload\n"
       "  Hint: Check your API key with: lumora auth status"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    server_.On("POST", kGenerations, c.reply);
    auto result = env_.Run({"images", "generate", "--prompt", "x", "--output", c.output});
    EXPECT_EQ(result.exit_status, 1) << c.output;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Failure(c.text, kImagesGenerateUsage));
    EXPECT_EQ(server_.Requests().size(), 1u) << "the picture is generated first";
  }
}

}  // namespace
}  // namespace lumora::testing

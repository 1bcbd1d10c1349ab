// Black-box tests of `images generate` against a fake image proxy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "generation_fixture.hpp"
#include "images/client.hpp"
#include "platform/json.hpp"
#include "platform/json_any.hpp"

namespace lumora::testing {
namespace {

// The proxy path that the generation request is posted to; the dry run prints this same path after
// the proxy placeholder.
const char kGenerations[] = "/lumora-cli-proxy-api/images/generations";
// Called once per picture, and only when --output url asks for CDN links.
const char kUpload[] = "/internal/assets/upload/base64";

class ImagesGenerateCommand : public GenerationCommand {};

TEST_F(ImagesGenerateCommand, GeneratesAndPrintsEachOutputForm) {
  StoreAPIKey("K");
  // Keeping the pictures has a test of its own; here standard error stays empty.
  env_.vars["LUMORA_KEEP_OUTPUTS"] = "0";
  // A 1000-character payload. The summary form prints only its length, "length: 1000", while the
  // json form echoes it whole.
  const std::string b64(1000, 'A');
  server_.On("POST", kGenerations,
             Reply{200, R"({"created":7,"data":[{"b64_json":")" + b64 +
                            R"("},{"b64_json":"QUJD"}],"output_format":"png","quality":"high"})"});
  server_.On("POST", kUpload, Reply{200, R"({"cdn_url":"https://cdn/p.png"})"});
  struct Case {
    std::vector<std::string> flags;
    std::string out;
    // How many upload requests follow the single generation request for this output form.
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
    // Cleared for each case so that requests[0] is always this case's generation request.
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
    // One generation request plus one upload per picture, so the url form with two pictures makes
    // 3 requests.
    ASSERT_EQ(requests.size(), 1 + c.uploads);
    EXPECT_EQ(requests[0].body,
              R"({"model":"any-model","prompt":"a \u003cblue\u003e cat","size":"512x512",)"
              R"("response_format":"b64_json"})");
    EXPECT_EQ(requests[0].Header("authorization"), "Bearer K");
    EXPECT_EQ(requests[0].Header("content-type"), "application/json");
    EXPECT_EQ(requests[0].Header("user-agent"), "lumora-cli/v0.0.16");
    EXPECT_EQ(requests[0].Header("x-source"), "cli");
    if (c.uploads == 2) {
      // Each upload carries that picture's base64 text and a mime hint taken from the answer's
      // output_format "png".
      EXPECT_EQ(requests[1].body, R"({"data":")" + b64 + R"(","mime_type_hint":"image/png"})");
      EXPECT_EQ(requests[2].body, R"({"data":"QUJD","mime_type_hint":"image/png"})");
    }
  }
}

TEST_F(ImagesGenerateCommand, DryRunAndRequestChecksComeFirst) {
  // Each case fails or stops before the network. The second case puts --dry-run before the
  // subcommand and still fails on the missing prompt, which shows that validation runs before the
  // dry-run print. The last case has no stored key.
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
  // Checked once after all four cases, so none of them reached the server.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(ImagesGenerateCommand, FailuresAfterTheRequest) {
  StoreAPIKey("K");
  struct Case {
    std::string output;
    Reply reply;
    std::string text;
  } cases[] = {
      {"", Reply{401, R"({"code":"unauthorized","message":" ","error":""})"},
       "generation request failed: HTTP 401: unauthorized\n"
       "  Hint: Check your API key with: lumora auth status"},
      {"url", Reply{200, R"({"data":[{}]})"},
       "generation request failed: image generation returned no URL or b64_json payload\n"
       "  Hint: Check your API key with: lumora auth status"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    // Registering the route again replaces the reply for the next run.
    server_.On("POST", kGenerations, c.reply);
    auto result = env_.Run({"images", "generate", "--prompt", "x", "--output", c.output});
    EXPECT_EQ(result.exit_status, 1) << c.output;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, Failure(c.text, kImagesGenerateUsage));
    // Both failures come from the answer itself, so exactly one generation request was sent before
    // the error.
    EXPECT_EQ(server_.Requests().size(), 1u) << "the picture is generated first";
  }
  // An output form that cannot be printed is refused before the picture is paid for.
  for (const std::string output : {"yaml", "URL"}) {
    server_.ClearRequests();
    // The reply is valid, which shows the refusal depends only on the flag. "URL" is refused as
    // well, so the form names are matched case-sensitively.
    server_.On("POST", kGenerations, Reply{200, R"({"data":[{"url":"u"}]})"});
    auto result = env_.Run({"images", "generate", "--prompt", "x", "--output", output});
    EXPECT_EQ(result.exit_status, 1) << output;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              Failure("unsupported output format \"" + output + "\"", kImagesGenerateUsage));
    EXPECT_TRUE(server_.Requests().empty()) << output;
  }
}

// The record of an answer read the plain way: the whole body parsed at once.
images::GenerateResponse ParsedWhole(const std::string& body) {
  // The reference reading parses the full body in one go. Missing members fall back to 0 or "",
  // and unknown members such as "extra" are dropped, which yields what the command's record should
  // hold.
  const auto doc = nlohmann::json::parse(body);
  images::GenerateResponse response;
  response.created = doc.value("created", std::int64_t{0});
  for (const auto& item : doc.at("data")) {
    response.data.push_back(
        {item.value("b64_json", ""), item.value("url", ""), item.value("revised_prompt", "")});
  }
  response.output_format = doc.value("output_format", "");
  response.size = doc.value("size", "");
  // usage is kept as a raw JSON value, and only when the answer has it.
  if (doc.contains("usage")) response.usage = doc.at("usage");
  return response;
}

std::string Written(bool indent, const std::function<void(json::Writer&)>& write) {
  // Renders through the program's own json::Writer, so the expected text uses the same escaping
  // and indentation as the command. value() is read without a check, so the writer is expected to
  // finish without error.
  json::Writer writer(indent);
  write(writer);
  return std::move(writer).Finish().value();
}

TEST_F(ImagesGenerateCommand, LargeAnswersComeOutAsTheWholeAnswerReadAtOnceWouldGive) {
  StoreAPIKey("K");
  // Two pictures of several MiB, with escapes where a stream may cut them, and
  // the members the output puts first arriving last.
  std::string first;
  for (int i = 0; first.size() < 3 * 1024 * 1024; ++i) {
    first +=
        "QUJDRE" + std::to_string(i % 977) + (i % 4099 == 0 ? "\\/x\\u00e9\\ud83d\\ude00" : "");
  }
  // 5 MiB plus 3 bytes, so the length is not a multiple of 1 MiB.
  const std::string second(5 * 1024 * 1024 + 3, 'z');
  // The members arrive in the reverse of their output order: revised_prompt comes before b64_json,
  // and usage, size, output_format and created come last.
  const std::string answer =
      R"({"data":[{"revised_prompt":"a <blue> cat \u00e9","b64_json":")" + first +
      R"("},{"b64_json":")" + second +
      R"(","extra":[1]}],"usage":{"total_tokens":12,"ratio":0.5},"size":"1024x1024",)"
      R"("output_format":"PNG","created":1700000000})";
  // Built from the whole-body parse before the command runs, so every expected form below derives
  // from one reference record.
  const images::GenerateResponse expected = ParsedWhole(answer);
  server_.On("POST", kGenerations, Reply{200, answer});
  server_.On("POST", kUpload, Reply{200, R"({"cdn_url":"https://cdn/p.png"})"});

  auto json_run = env_.Run({"images", "generate", "--prompt", "x", "--output", "json"});
  ASSERT_EQ(json_run.exit_status, 0) << json_run.err;
  // EXPECT_TRUE with == is used instead of EXPECT_EQ, so that a mismatch does not print strings
  // several MiB long.
  EXPECT_TRUE(json_run.out ==
              Written(true, [&](json::Writer& w) { images::WriteGenerateResponse(w, expected); }) +
                  "\n")
      << "the JSON output differs from the answer written whole";

  server_.ClearRequests();
  auto url_run = env_.Run({"images", "generate", "--prompt", "x", "--output", "url"});
  ASSERT_EQ(url_run.exit_status, 0) << url_run.err;
  EXPECT_EQ(url_run.out, "https://cdn/p.png\nhttps://cdn/p.png\n");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    // The expected upload body is compact (indent false) with data before mime_type_hint. The hint
    // stays "image/png" even though the answer's output_format is "PNG".
    const std::string upload = Written(false, [&](json::Writer& w) {
      w.BeginObject();
      w.Key("data");
      w.String(expected.data[i].b64_json);
      w.Key("mime_type_hint");
      w.String("image/png");
      w.EndObject();
    });
    // Uploads follow the generation request in picture order, at indices 1 and 2.
    EXPECT_TRUE(requests[1 + i].body == upload) << "upload " << i << " differs";
    EXPECT_EQ(requests[1 + i].Header("content-type"), "application/json");
  }

  auto summary = env_.Run({"images", "generate", "--prompt", "x"});
  ASSERT_EQ(summary.exit_status, 0) << summary.err;
  // The summary prints output_format as given ("PNG"). Size and revised-prompt lines appear only
  // for members the answer has: the first picture has a revised prompt and the second does not.
  EXPECT_EQ(summary.out,
            "Images: 2\nOutput format: PNG\nSize: 1024x1024\nImage 1 b64_json length: " +
                std::to_string(expected.data[0].b64_json.size()) +
                "\nImage 1 revised prompt: a <blue> cat \u00e9\n"
                "Image 2 b64_json length: " +
                std::to_string(second.size()) + "\n");
}

}  // namespace
}  // namespace lumora::testing

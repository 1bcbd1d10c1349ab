/*
 * Runs ExecuteSyncImageRequest against a fake server. The flow is one generation request, then,
 * for URL output, one upload per base64 picture, and finally the text written to the stream.
 * Output "" prints the summary, "url" one address per line, and "json" the whole answer
 * pretty-printed. Every failure case leaves the stream empty. The MIME lookup for picture types is
 * checked as well.
 */
#include "images/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "clierrors/clierrors.hpp"
#include "platform/mime.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/test_session.hpp"

namespace lumora::images {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

const std::string kGenerations = "/lumora-cli-proxy-api/images/generations";
const std::string kUpload = "/internal/assets/upload/base64";

class Executor : public ::testing::Test {
 protected:
  // With no path after the server URL, routes are registered at the bare kGenerations and kUpload
  // paths.
  void SetUp() override { env_.Set("LUMORA_VASKIR_PROXY_URL", server_.URL()); }

  void Answer(const std::string& body) { server_.On("POST", kGenerations, Reply{200, body}); }

  // A timeout of 0s makes the client use its 600-second default.
  Status Run(const std::string& output) {
    return ExecuteSyncImageRequest(NewClientWithTimeout(testing::TestSession(), env_, "key", 0s),
                                   output, request_, out_);
  }

  testing::EnvMap env_;
  FakeServer server_;
  GenerateRequest request_{"gpt-image-2", "a blue cat", "1024x1024", "b64_json"};
  std::ostringstream out_;
};

TEST_F(Executor, SummaryIsTheDefault) {
  Answer(R"({"data":[{"b64_json":")" + std::string(1000, 'A') + R"("}],"output_format":"png"})");
  ASSERT_TRUE(Run(""));
  EXPECT_EQ(out_.str(), "Images: 1\nOutput format: png\nImage 1 b64_json length: 1000\n");
}

// The upload handler numbers its replies with a shared counter, so the printed URLs prove that the
// uploads ran and were printed in picture order. Request 0 is the generation and requests 1 and 2
// are the uploads, each with the jpeg hint taken from output_format.
TEST_F(Executor, URLOutputUploadsBase64PicturesInOrder) {
  Answer(R"({"data":[{"b64_json":"Zmlyc3Q="},{"b64_json":"c2Vjb25k"}],"output_format":"jpeg"})");
  auto uploads = std::make_shared<std::atomic<int>>(0);
  server_.On("POST", kUpload, [uploads](const RecordedRequest&) {
    return Reply{200, R"({"cdn_url":"https://cdn/)" + std::to_string(++*uploads) + R"(.jpg"})"};
  });
  ASSERT_TRUE(Run("url"));
  EXPECT_EQ(out_.str(), "https://cdn/1.jpg\nhttps://cdn/2.jpg\n");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, R"({"data":"Zmlyc3Q=","mime_type_hint":"image/jpeg"})");
  EXPECT_EQ(requests[2].body, R"({"data":"c2Vjb25k","mime_type_hint":"image/jpeg"})");
  EXPECT_EQ(requests[2].Header("authorization"), "Bearer key");
}

// Given URLs are trimmed and printed without any upload, so only the generation request reaches
// the server.
TEST_F(Executor, URLOutputKeepsGivenAddresses) {
  Answer(R"({"data":[{"url":" https://cdn/a.png "},{"url":"https://cdn/b.png"}]})");
  ASSERT_TRUE(Run("url"));
  EXPECT_EQ(out_.str(), "https://cdn/a.png\nhttps://cdn/b.png\n");
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The JSON output drops the unknown "extra" member and the empty "background", sorts the keys,
// escapes < and >, and writes 1e3 as 1000.
TEST_F(Executor, JSONOutputIsTheWholeAnswer) {
  Answer(R"({"size":"1024x1024","data":[{"b64_json":"QUJD","revised_prompt":"a <blue> cat"}],)"
         R"("created":1700000000,"usage":{"output_tokens":1e3},"background":"","extra":1})");
  ASSERT_TRUE(Run("json"));
  EXPECT_EQ(out_.str(), R"({
  "created": 1700000000,
  "data": [
    {
      "b64_json": "QUJD",
      "revised_prompt": "a \u003cblue\u003e cat"
    }
  ],
  "size": "1024x1024",
  "usage": {
    "output_tokens": 1000
  }
}
)");
}

// Output names match exactly, so "URL" is rejected like "yaml", yet only after the generation
// request was sent. The upload case counts 2 requests: the generation and the first upload, whose
// empty cdn_url stops the run before the second picture is sent.
TEST_F(Executor, FailuresPrintNothing) {
  struct Case {
    const char* output;
    Reply generation;
    Reply upload;
    std::string expected;
    std::size_t requests;
  } cases[] = {
      {"yaml", Reply{200, R"({"data":[{"url":"u"}]})"}, Reply{},
       R"(unsupported output format "yaml")", 1},
      {"URL", Reply{200, R"({"data":[{"url":"u"}]})"}, Reply{},
       R"(unsupported output format "URL")", 1},
      {"", Reply{401, R"({"code":"unauthorized"})"}, Reply{},
       "generation request failed: HTTP 401: unauthorized\n"
       "  Hint: Check your API key with: lumora auth status",
       1},
      {"url", Reply{200, R"({"data":[{"b64_json":"QQ=="},{"b64_json":"Qg=="}]})"},
       // The upload's own failure: the command says it came after a paid
       // generation, and where the pictures were kept.
       Reply{200, R"({"cdn_url":""})"}, "assets upload returned no cdn_url", 2},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    server_.On("POST", kGenerations, c.generation);
    server_.On("POST", kUpload, c.upload);
    // The stream is cleared between cases, so the empty-output check sees only the current run.
    out_.str("");
    auto status = Run(c.output);
    ASSERT_FALSE(status) << c.output;
    EXPECT_EQ(clierrors::Present(status.error()).text(), c.expected);
    EXPECT_EQ(out_.str(), "") << c.output;
    EXPECT_EQ(server_.Requests().size(), c.requests) << c.output;
  }
}

// The extension is lowercased before lookup, so ".JPG" resolves; a bare dot or an unknown
// extension gives "".
TEST(Mime, BuiltInPictureTypesAndLowerCaseLookup) {
  EXPECT_EQ(mime::TypeByExtension(".png"), "image/png");
  EXPECT_EQ(mime::TypeByExtension(".JPG"), "image/jpeg");
  EXPECT_EQ(mime::TypeByExtension(".jpeg"), "image/jpeg");
  EXPECT_EQ(mime::TypeByExtension(".webp"), "image/webp");
  EXPECT_EQ(mime::TypeByExtension(".gif"), "image/gif");
  EXPECT_EQ(mime::TypeByExtension("."), "");
  EXPECT_EQ(mime::TypeByExtension(".no-such-extension"), "");
}

}  // namespace
}  // namespace lumora::images

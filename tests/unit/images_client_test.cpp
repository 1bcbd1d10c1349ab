/*
 * Checks the image client from input to output: building a generation request from raw values or a
 * parameter map, resolving the proxy base URL from environment variables, sending the request and
 * reading its answer or error, uploading base64 pictures that came back without a URL, and
 * rendering a response as a summary or as JSON. Fixture tests point LUMORA_VASKIR_PROXY_URL at a
 * fake server before each client is built. Requests therefore land on routes the test registered
 * with On, and Requests reads them back for inspection. Error texts are compared whole, so any
 * change of wording in the client breaks these expectations.
 */
#include "images/client.hpp"

#include "platform/http.hpp"

#include <gtest/gtest.h>

#include "clierrors/clierrors.hpp"
#include "support/env_map.hpp"
#include "support/fake_server.hpp"
#include "support/test_session.hpp"

namespace lumora::images {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

// Paths the client appends to the resolved base URL; route registrations prefix them with the
// base's own path, such as "/p" or "/gw".
const char kGenerations[] = "/lumora-cli-proxy-api/images/generations";
const char kUpload[] = "/internal/assets/upload/base64";

// Matching trims surrounding blanks and ignores case before checking the prefix, so " gpt-image"
// and "gpt-image-x\n" pass, while "gpt-imag" is too short and "x gpt-image" has text before the
// prefix.
TEST(SupportsSyncModel, PrefixIgnoresCaseAndBlanks) {
  for (const char* id : {"gpt-image-2", "GPT-Image-1", " gpt-image", "gpt-image-x\n"}) {
    EXPECT_TRUE(SupportsSyncModel(id)) << id;
  }
  for (const char* id : {"gpt-imag", "image-gpt", "", "x gpt-image"}) {
    EXPECT_FALSE(SupportsSyncModel(id)) << id;
  }
}

// Empty model, size and format fall back to defaults, and the prompt is trimmed: "  a cat \t"
// becomes "a cat".
TEST(RequestFromValues, DefaultsAndChecks) {
  auto defaults = RequestFromValues("", "  a cat \t", "", "");
  ASSERT_TRUE(defaults) << defaults.error().text();
  EXPECT_EQ(RequestText(*defaults),
            "{Model:gpt-image-2 Prompt:a cat Size:1024x1024 ResponseFormat:b64_json}");

  // Given values are trimmed but keep their case, so " GPT-Image-1 " is kept as GPT-Image-1.
  auto kept = RequestFromValues(" GPT-Image-1 ", "p", " 512x512 ", " b64_json ");
  ASSERT_TRUE(kept);
  EXPECT_EQ(RequestText(*kept),
            "{Model:GPT-Image-1 Prompt:p Size:512x512 ResponseFormat:b64_json}");

  // A prompt of only blanks counts as missing, and the hint names the default model because none
  // was given.
  auto no_prompt = RequestFromValues("", " ", "", "");
  ASSERT_FALSE(no_prompt);
  EXPECT_EQ(clierrors::Present(no_prompt.error()).text(),
            "missing required parameter: \"prompt\"\n"
            "  Hint: Run: lumora models spec gpt-image-2 to see required parameters");

  // The format is compared exactly after trimming, so "B64_JSON" fails on case alone, just as
  // "url" does; the hint names the given model "m".
  for (const char* format : {"B64_JSON", "url"}) {
    auto bad = RequestFromValues("m", "p", "", format);
    ASSERT_FALSE(bad) << format;
    EXPECT_EQ(clierrors::Present(bad.error()).text(),
              "invalid value for parameter \"response_format\": only \"b64_json\" is supported\n"
              "  Hint: Run: lumora models spec m to see allowed values");
  }
}

// Any key other than prompt, size and response_format is rejected, an empty key included, which
// then appears as "" in the message.
TEST(RequestFromParams, AcceptsOnlyPromptSizeAndFormat) {
  auto sized = RequestFromParams("gpt-image-2", {{"prompt", "x"}, {"size", "512x512"}});
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->size, "512x512");

  struct Case {
    std::map<std::string, std::string> params;
    const char* named;
  } cases[] = {{{{"prompt", "x"}, {"quality", "high"}}, "quality"},
               {{{"prompt", "x"}, {"", "v"}}, ""}};
  for (const auto& c : cases) {
    // The hint echoes the model untrimmed, which is why the expected text has two spaces before
    // "to see".
    auto bad = RequestFromParams("GPT-Image-2 ", c.params);
    ASSERT_FALSE(bad);
    EXPECT_EQ(clierrors::Present(bad.error()).text(),
              "invalid value for parameter \"" + std::string(c.named) +
                  "\": only prompt, size, and response_format are supported for sync image "
                  "generation\n  Hint: Run: lumora models spec GPT-Image-2  to see allowed values");
  }
}

class ImagesClient : public ::testing::Test {
 protected:
  // The trailing slash is dropped when the client resolves this value: BaseURL later comes back as
  // the server URL plus "/p".
  void SetUp() override { env_.Set("LUMORA_VASKIR_PROXY_URL", server_.URL() + "/p/"); }

  // A client through the tests' session with the environment the test sets.
  Client NewClientWithTimeout(const std::string& api_key, std::chrono::nanoseconds timeout) const {
    return images::NewClientWithTimeout(testing::TestSession(), env_, api_key, timeout);
  }

  testing::EnvMap env_;
  FakeServer server_;
};

// In order, the cases show that a set proxy URL is trimmed and loses its query, fragment and
// trailing slash; a value without a scheme gives the fixed default host; an empty proxy URL with
// VASKIR_TOKEN set uses GATEWAY_URL; and an empty proxy URL with LUMORA_RUNTIME set gives the
// gateway default.
TEST_F(ImagesClient, ResolvesTheBaseURL) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected;
  } cases[] = {
      {{{"LUMORA_VASKIR_PROXY_URL", " http://h:81/p/?q=1#f "}}, "http://h:81/p"},
      {{{"LUMORA_VASKIR_PROXY_URL", "proxy.example"}}, "https://proxy.lumora.cloud"},
      {{{"LUMORA_VASKIR_PROXY_URL", ""}, {"VASKIR_TOKEN", "t"}, {"GATEWAY_URL", "http://gw/base/"}},
       "http://gw/base"},
      {{{"LUMORA_VASKIR_PROXY_URL", ""}, {"LUMORA_RUNTIME", "vaskir"}},
       "https://gateway.vaskir.dev"},
  };
  for (const auto& c : cases) {
    testing::EnvMap environment;
    for (const auto& [name, value] : c.env) environment.Set(name, value);
    EXPECT_EQ(ResolveBaseURL(environment), c.expected);
  }
  // Normalizing yields "" both for blank input and for a path that has no scheme or host.
  EXPECT_EQ(NormalizeBaseURL("  "), "");
  EXPECT_EQ(NormalizeBaseURL("/relative/only"), "");
}

// Zero or negative timeouts mean the 600-second default, while positive ones are kept to the
// millisecond.
TEST_F(ImagesClient, TimeOutDefaultsTo600Seconds) {
  EXPECT_EQ(NewClientWithTimeout("k", 0s).timeout(), 600s);
  EXPECT_EQ(NewClientWithTimeout("k", -3s).timeout(), 600s);
  EXPECT_EQ(NewClientWithTimeout("k", 1500ms).timeout(), 1500ms);
  EXPECT_EQ(NewClientWithTimeout("k", 1s).BaseURL(), server_.URL() + "/p");
}

TEST_F(ImagesClient, GenerateSendsTheRequest) {
  // Clearing the proxy URL makes the base come from GATEWAY_URL; the route is registered under
  // "/gw" alone, without the "/vaskir-proxy" part of that variable.
  env_.Set("LUMORA_VASKIR_PROXY_URL", "");
  env_.Set("GATEWAY_URL", server_.URL() + "/gw/vaskir-proxy");
  env_.Set("VASKIR_EXEC_TOKEN", "exec");
  env_.Set("VASKIR_AGENT_UUID", "u-1");
  server_.On("POST", std::string("/gw") + kGenerations,
             Reply{200, R"({"created":5,"data":[{"url":"https://cdn/x.png"}],"usage":null})"});
  GenerateRequest request{"gpt-image-2", "a <cat> & \"dog\"", "1024x1024", "b64_json"};
  // The API key equals VASKIR_EXEC_TOKEN, and the headers checked below are expected to carry
  // token kind "execution" and the agent UUID taken from the environment.
  auto response = NewClientWithTimeout("exec", 0s).Generate(request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->created, 5);
  // A usage member of null reads as no usage value at all.
  EXPECT_FALSE(response->usage.has_value());

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.body, R"({"model":"gpt-image-2","prompt":"a \u003ccat\u003e \u0026 \"dog\"",)"
                    R"("size":"1024x1024","response_format":"b64_json"})");
  EXPECT_EQ(r.Header("content-type"), "application/json");
  EXPECT_EQ(r.Header("authorization"), "Bearer exec");
  EXPECT_EQ(r.Header("user-agent"), "lumora-cli/v0.0.16");
  EXPECT_EQ(r.Header("x-source"), "cli");
  EXPECT_EQ(r.Header("x-vaskir-token-kind"), "execution");
  EXPECT_EQ(r.Header("x-vaskir-agent-uuid"), "u-1");
}

// Error texts follow these rules: for a JSON error answer the trimmed message wins over code and
// error, and code is used when message and error are blank; a code that is not a string gives the
// whole body even when a message exists; a non-JSON body is shown raw, with an invalid UTF-8 byte
// replaced by U+FFFD; a 200 with empty or missing data fails; and a mistyped member names itself
// and both types.
TEST_F(ImagesClient, GenerateFailures) {
  struct Case {
    Reply reply;
    std::string expected;
  } cases[] = {
      {Reply{401, R"({"code":"unauthorized","message":" ","error":""})"}, "HTTP 401: unauthorized"},
      {Reply{401, R"({"code":"c","message":" m ","error":"e"})"}, "HTTP 401: m"},
      {Reply{403, R"({"code":5,"message":"m"})"}, R"(HTTP 403: {"code":5,"message":"m"})"},
      {Reply{500, " upstream down ", "text/plain"}, "HTTP 500:  upstream down "},
      {Reply{502, "bad \xc3", "text/plain"}, "HTTP 502: bad \xef\xbf\xbd"},
      {Reply{200, R"({"data":[]})"}, "image generation returned no data"},
      {Reply{200, R"({"created":1})"}, "image generation returned no data"},
      {Reply{200, R"({"data":"x"})"},
       "cannot read image response: member \"data\" is string, expected array"},
      {Reply{200, R"({"data":[{"url":1}]})"},
       "cannot read image response: member \"url\" is number, expected string"},
      {Reply{200, R"({"created":1.5,"data":[{}]})"},
       "cannot read image response: member \"created\" is number, expected integer"},
  };
  for (const auto& c : cases) {
    server_.On("POST", std::string("/p") + kGenerations, c.reply);
    // Generate receives empty size and format directly, bypassing the defaults of
    // RequestFromValues; only the fake reply decides the outcome.
    auto response = NewClientWithTimeout("k", 0s).Generate({"m", "p", "", ""});
    ASSERT_FALSE(response) << c.expected;
    EXPECT_EQ(response.error().text(), c.expected);
  }
}

TEST_F(ImagesClient, AnErrorAnswerIsCappedLikeEveryOther) {
  // Whether or not it tells its length, a huge 500 is cut at the common
  // cap instead of read whole.
  const std::string huge(http::kDefaultMaxBodyBytes + 1, 'e');
  // One reply declares its length and the other is chunked; both must stop at the cap, and the
  // 60-second bound shows the body was not read to its end.
  for (const bool chunked : {false, true}) {
    Reply reply{500, huge, "text/plain"};
    reply.chunked = chunked;
    server_.On("POST", std::string("/p") + kGenerations, reply);
    const auto start = std::chrono::steady_clock::now();
    auto response = NewClientWithTimeout("k", 0s).Generate({"m", "p", "", ""});
    ASSERT_FALSE(response) << chunked;
    EXPECT_EQ(response.error().kind(), ErrorKind::kTooLarge) << response.error().text();
    // The text names 64 MiB, which ties this expectation to the value of kDefaultMaxBodyBytes.
    EXPECT_TRUE(response.error().text().ends_with("answer too large (over 64 MiB)"))
        << response.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  }
}

// Of the three pictures, the first has a URL that is trimmed and kept, the second has only base64
// and is uploaded, and the third has a blank URL and no data and is skipped without error. The
// result keeps picture order, and only one upload request is made.
TEST_F(ImagesClient, UploadsOnlyPicturesWithoutURL) {
  server_.On("POST", std::string("/p") + kUpload,
             Reply{200, R"({"cdn_url":"https://cdn/up.png","size_bytes":3,"object_path":"o"})"});
  GenerateResponse response;
  // " .PNG " is expected to resolve to the hint "image/png" despite its blanks and upper case.
  response.output_format = " .PNG ";
  response.data = {{"", " https://cdn/a.png ", ""}, {"QUJD", "", ""}, {"", "  ", ""}};
  auto urls = NewClientWithTimeout("k", 0s).UploadResponseImages(&response);
  ASSERT_TRUE(urls) << urls.error().text();
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://cdn/a.png", "https://cdn/up.png"}));
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string("/p") + kUpload);
  EXPECT_EQ(requests[0].body, R"({"data":"QUJD","mime_type_hint":"image/png"})");

  server_.ClearRequests();
  // An unknown format gives no MIME type, and the upload body then leaves out mime_type_hint
  // instead of sending it empty.
  response.output_format = "nosuchformat";
  response.data = {{"QUJD", "", ""}};
  ASSERT_TRUE(NewClientWithTimeout("k", 0s).UploadResponseImages(&response));
  EXPECT_EQ(server_.Requests().at(0).body, R"({"data":"QUJD"})");
}

TEST_F(ImagesClient, UploadFailures) {
  const auto client = NewClientWithTimeout("k", 0s);
  GenerateResponse empty;
  // When no picture has a URL or base64, the call fails instead of returning an empty list; a null
  // response pointer has an error of its own.
  empty.data = {{"", " ", ""}};
  auto none = client.UploadResponseImages(&empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "image generation returned no URL or b64_json payload");
  auto absent = client.UploadResponseImages(nullptr);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "generation response is required");

  // A cdn_url of only a space counts as none.
  server_.On("POST", std::string("/p") + kUpload, Reply{200, R"({"cdn_url":" "})"});
  auto blank = client.UploadBase64("QUJD", "image/png");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "assets upload returned no cdn_url");

  // One failed upload fails the whole call, even though the first picture already had a URL; the
  // message comes from the answer's "error" member.
  server_.On("POST", std::string("/p") + kUpload, Reply{413, R"({"error":"too large"})"});
  GenerateResponse two;
  two.data = {{"", "https://cdn/a.png", ""}, {"QUJD", "", ""}};
  auto failed = client.UploadResponseImages(&two);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "HTTP 413: too large");
}

TEST(Summary, Lines) {
  // A null response gives one fixed line. Otherwise lines appear only for fields that are set, and
  // pictures are numbered from 1. Each picture shows its URL untrimmed (hence the double space),
  // its base64 length, or "empty payload" when both are blank.
  EXPECT_EQ(Summary(nullptr), "No image response.");
  GenerateResponse one;
  one.output_format = "png";
  one.data = {{"12345678", "", "r"}};
  EXPECT_EQ(Summary(&one),
            "Images: 1\nOutput format: png\nImage 1 b64_json length: 8\nImage 1 revised prompt: r");

  GenerateResponse three;
  three.size = "512x512";
  three.data = {{"", " https://cdn/a.png", ""}, {"", " ", ""}, {"abc", "", ""}};
  EXPECT_EQ(Summary(&three),
            "Images: 3\nSize: 512x512\nImage 1 URL:  https://cdn/a.png\nImage 2: empty payload\n"
            "Image 3 b64_json length: 3");
}

// Members come out in the order data, quality, usage, with unset ones omitted. Empty strings
// inside a picture are left out, and usage is re-emitted with sorted keys and 10.0 written as 10.
TEST(WriteGenerateResponse, DeclaredOrderAndOmittedMembers) {
  GenerateResponse response;
  response.data = {{"QUJD", "", "a cat"}, {"", "https://cdn/a.png", ""}};
  response.quality = "high";
  response.usage = nlohmann::json::parse(R"({"total_tokens":10.0,"details":{"b":1,"a":2.5}})");
  json::Writer writer(true);
  WriteGenerateResponse(writer, response);
  // Finish consumes the writer, hence the std::move, and returns an error result instead of text
  // when writing failed.
  auto text = std::move(writer).Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "data": [
    {
      "b64_json": "QUJD",
      "revised_prompt": "a cat"
    },
    {
      "url": "https://cdn/a.png"
    }
  ],
  "quality": "high",
  "usage": {
    "details": {
      "a": 2.5,
      "b": 1
    },
    "total_tokens": 10
  }
})");
}

}  // namespace
}  // namespace lumora::images

// Black-box tests of `models list` and `models spec`: the program runs with a
// temporary HOME against an in-process model-spec service.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/process.hpp"

namespace lumora::testing {
namespace {

// Appended to the end of each usage text, because the global flags are printed after a command's
// own flags.
const std::string kGlobalFlags =
    "Global Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n";

// Error runs print this whole text after the error and hint lines, then one more newline, which is
// why the failure tests append "\n".
const std::string kListUsage =
    "Usage:\n"
    "  lumora models list [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora models list\n"
    "  lumora models list --type video\n"
    "  lumora models list --keywords kirin\n"
    "  lumora models list --output id\n"
    "  lumora models list --output json\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for list\n"
    "  -q, --jq string         Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --keywords string   Search by keyword\n"
    "      --output string     Output format: id (IDs only), json (full response)\n"
    "      --page int          Page number (default 1)\n"
    "      --page-size int     Results per page (default 20)\n"
    "      --type string       Filter by type (video, image, audio)\n"
    "\n" +
    kGlobalFlags;
const std::string kSpecUsage =
    "Usage:\n"
    "  lumora models spec <model_id> [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora models spec kling_v2_6_i2v\n"
    "  lumora models spec seedance_2_0 --output json\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for spec\n"
    "  -q, --jq string       Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --output string   Output format (json)\n"
    "\n" +
    kGlobalFlags;

// The service-side path for a spec. The tests type the other form of this ID, and the CLI is
// expected to request this path for both forms.
const std::string kSpecPath = "/api/v1/skill/models/spark_dance_v2_0/spec";

// Wraps `data` in a success envelope with status code 0. The failure tests send raw bodies instead
// so they can set other codes.
std::string envelope(const std::string& data) {
  return R"({"status":{"code":0,"message":"ok"},"data":)" + data + "}";
}

// One model-spec service per test; every list and spec request gets the
// answer set last.
class ModelsCommand : public ::testing::Test {
 protected:
  // One prefix route covers list requests with any query string as well as every spec path. The
  // handler returns a copy of whatever reply_ holds when each request arrives.
  void SetUp() override {
    server_.OnPrefix("GET", "/api/v1/skill/models", [this](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return reply_;
    });
    env_.vars["LUMORA_MODELS_URL"] = server_.URL();
  }

  // Affects every later request until the next call. Tests that loop over cases call it once per
  // case.
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = Reply{status, body, type};
  }

  // The recorded path-plus-query of each request, in arrival order.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }

  // mutex_ and reply_ are declared before server_, so they are built before the handler that
  // captures `this` is installed and destroyed only after server_ is gone.
  std::mutex mutex_;
  // The default is an empty success envelope, so tests that never call answer still get a
  // successful reply.
  Reply reply_{200, envelope("{}")};
  FakeServer server_;
  CommandEnv env_;
};

// A page that shows every layout rule of the table at once.
const std::string kPage = envelope(R"({
  "models": [
    {"id": "spark_dance_v2_0", "name": "Seedance 2.0", "type": "Video",
     "description": "Text and image to video.",
     "input_modalities": ["Text", "Image"], "output_modalities": ["Video"]},
    {"id": "an_id_that_is_exactly_35_chars_long", "name": "Long", "type": "Audio",
     "description": "012345678901234567890123456789012345678901234567890123456789012345678901234567\u00e9",
     "input_modalities": [], "output_modalities": []},
    {"id": "caf\u00e9_\u6a21\u578b", "name": "N\u00e4me", "type": "Imagery+",
     "description": "01234567890123456789012345678901234567890123456789012345678901234567890123456789X"},
    {"id": "kirin_image_omni", "name": "Omni", "type": "Image",
     "description": "0123456789012345678901234567890123456789012345678901234567890123456789012345\u00e9\u00e9\u00e9"}
  ],
  "total": 23, "page": 2, "page_size": 20, "total_pages": 2})");

// The ID and type columns are padded so names line up, and the 35-character ID overflows its
// column but is still followed by two spaces. Descriptions are measured in bytes. The first is 78
// digits plus é, 80 bytes, and stays whole. The second is 81 bytes and is cut to 77 bytes plus
// "...". The fourth is 82 bytes and keeps only 76 digits, because 77 bytes would split an é.
// Missing and empty modalities print the same way. The first and fourth IDs appear in the typed
// form rather than as the service sent them.
const std::string kTable =
    "Showing 4 of 23 models (page 2/2)\n"
    "\n"
    "seedance_2_0                    Video     Seedance 2.0\n"
    "  Text and image to video.\n"
    "  Input: Text, Image  \u2192  Output: Video\n"
    "\n"
    "an_id_that_is_exactly_35_chars_long  Audio     Long\n"
    "  012345678901234567890123456789012345678901234567890123456789012345678901234567\u00e9\n"
    "  Input:   \u2192  Output: \n"
    "\n"
    "caf\u00e9_\u6a21\u578b                         Imagery+  N\u00e4me\n"
    "  01234567890123456789012345678901234567890123456789012345678901234567890123456...\n"
    "  Input:   \u2192  Output: \n"
    "\n"
    "kling_image_o1                  Image     Omni\n"
    "  0123456789012345678901234567890123456789012345678901234567890123456789012345...\n"
    "  Input:   \u2192  Output: \n"
    "\n";

TEST_F(ModelsCommand, ListTable) {
  answer(200, kPage);
  const auto r = env_.Run({"models", "list"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kTable);
  // The request uses the default page 1 and size 20, while the header's "page 2/2" and "23" come
  // from the response body.
  EXPECT_EQ(targets(), std::vector<std::string>{"/api/v1/skill/models?page=1&page_size=20"});
}

// "id" prints one ID per line in the typed form. Any other value, including "JSON" or "table",
// quietly falls back to the table and still exits 0.
TEST_F(ModelsCommand, ListOutputForms) {
  answer(200, kPage);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } const cases[] = {
      {{"models", "list", "--output", "id"},
       "seedance_2_0\nan_id_that_is_exactly_35_chars_long\ncaf\u00e9_\u6a21\u578b\nkling_image_"
       "o1\n"},
      // Only the exact lower-case word selects another form.
      {{"models", "list", "--output", "JSON"}, kTable},
      {{"models", "list", "--output=table"}, kTable},
  };
  for (const auto& c : cases) {
    const auto r = env_.Run(c.args);
    EXPECT_EQ(r.exit_status, 0) << c.args.back();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }
}

TEST_F(ModelsCommand, ListJSON) {
  answer(200, envelope(R"({"models": [{"id": "kirin_v1", "name": "K <1>", "type": "Video",
      "input_modalities": ["Text"], "extra": 1}], "total": 1, "page": 1, "page_size": 20,
      "total_pages": 1})"));
  const auto r = env_.Run({"models", "list", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({
  "models": [
    {
      "id": "kling_v1",
      "name": "K \u003c1\u003e",
      "type": "Video",
      "description": "",
      "input_modalities": [
        "Text"
      ],
      "output_modalities": null
    }
  ],
  "total": 1,
  "page": 1,
  "page_size": 20,
  "total_pages": 1
}
)");
}

// The table form explains the empty result, while the id form prints nothing at all.
TEST_F(ModelsCommand, EmptyPage) {
  answer(200, envelope(R"({"models": [], "total": 0, "page": 1, "total_pages": 0})"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"models", "list"}, "No models found.\n"},
      {{"models", "list", "--output", "id"}, ""},
  };
  for (const auto& [args, out] : cases) {
    const auto r = env_.Run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, out);
  }
}

// Zero for page and page size drops every query parameter. Otherwise the parameters come out in
// alphabetical order (keywords, page, page_size, type), and keywords are form-encoded, so "a b&c"
// becomes "a+b%26c".
TEST_F(ModelsCommand, ListQueryFromFlags) {
  answer(200, envelope("{}"));
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"models", "list", "--page", "0", "--page-size", "0"}, "/api/v1/skill/models"},
      {{"models", "list", "--keywords", "a b&c"},
       "/api/v1/skill/models?keywords=a+b%26c&page=1&page_size=20"},
      {{"models", "list", "--type", "video", "--page", "3", "--page-size", "5"},
       "/api/v1/skill/models?page=3&page_size=5&type=video"},
  };
  for (const auto& [args, target] : cases) {
    // Clearing first leaves exactly one recorded target for each case.
    server_.ClearRequests();
    const auto r = env_.Run(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(targets(), std::vector<std::string>{target});
  }
}

// The first run has no managed-runtime variables set and sends no Authorization header. The second
// sets an exec token with surrounding spaces, and the header carries it trimmed. Setting a session
// ID still adds no session header to either request.
TEST_F(ModelsCommand, BearerTokenOnlyInManagedRuntime) {
  answer(200, envelope("{}"));
  ASSERT_EQ(env_.Run({"models", "list"}).exit_status, 0);
  env_.vars["VASKIR_EXEC_TOKEN"] = " exec-token ";
  env_.vars["VASKIR_SESSION_ID"] = "s1";
  ASSERT_EQ(env_.Run({"models", "spec", "x"}).exit_status, 0);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& req : requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.Header("User-Agent"), "lumora-cli/v0.0.16");
    EXPECT_EQ(req.Header("X-Source"), "cli");
    EXPECT_FALSE(req.HasHeader("X-Vaskir-Session-ID"));
    EXPECT_FALSE(req.HasHeader("X-Vaskir-Token-Kind"));
  }
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer exec-token");
}

// Even with --dry-run the spec is fetched, since one request is recorded for each case. Both typed
// forms request the same service path, and the model ID inside the prompt is rewritten to the form
// that was typed.
TEST_F(ModelsCommand, SpecPrintsThePromptInTheTypedIDForm) {
  answer(200, envelope(R"({"model_id": "spark_dance_v2_0",
      "api": {"endpoint": "https://api.lumora.cloud/v1/tasks"},
      "agent_prompt": "Model spark_dance_v2_0\nPOST https://api.lumora.cloud/v1/tasks"})"));
  struct Case {
    std::string typed, target, out;
  } const cases[] = {
      {"seedance_2_0", kSpecPath, "Model seedance_2_0\nPOST https://api.lumora.cloud/v1/tasks\n"},
      {"spark_dance_v2_0", kSpecPath,
       "Model spark_dance_v2_0\nPOST https://api.lumora.cloud/v1/tasks\n"},
  };
  for (const auto& c : cases) {
    server_.ClearRequests();
    const auto r = env_.Run({"--dry-run", "models", "spec", c.typed});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(targets(), std::vector<std::string>{c.target});
  }

  // Inside the managed runtime the endpoint, and its mention in the prompt,
  // go through the gateway's proxy.
  env_.vars["VASKIR_TOKEN"] = "t";
  env_.vars["GATEWAY_URL"] = "https://gateway.example/";
  const auto r = env_.Run({"models", "spec", "seedance_2_0"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "Model seedance_2_0\nPOST https://gateway.example/vaskir-proxy/v1/tasks\n");
}

// A spec without agent_prompt still prints the newline that ends the prompt.
TEST_F(ModelsCommand, SpecEmptyPromptPrintsAnEmptyLine) {
  answer(200, envelope("{}"));
  const auto r = env_.Run({"models", "spec", "m"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "\n");
}

// The body repeats the "api" key, and the output shows the later object, with its method and
// headers. Fields come out in a fixed order, headers sorted by name, constraints as default, min,
// max, missing path and description filled with "", and 10.0 written as 10.
TEST_F(ModelsCommand, SpecJSON) {
  answer(200, envelope(R"({"model_id": "spark_dance_v2_0",
      "api": {"endpoint": "https://api.lumora.cloud/v1/tasks"}, "name": "Seedance", "vendor": "spark",
      "type": "Video", "agent_prompt": "use spark_dance_v2_0",
      "api": {"endpoint": "https://api.lumora.cloud/v1/tasks", "method": "POST",
              "headers": {"Content-Type": "application/json", "Authorization": "Bearer $KEY"}},
      "parameters": [{"name": "duration", "type": "int", "required": true,
                      "constraints": {"min": 0, "max": 10.0, "default": 5}, "example": 10.0}]})"));
  const auto r = env_.Run({"models", "spec", "seedance_2_0", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, R"({
  "model_id": "seedance_2_0",
  "name": "Seedance",
  "vendor": "spark",
  "type": "Video",
  "api": {
    "endpoint": "https://api.lumora.cloud/v1/tasks",
    "method": "POST",
    "headers": {
      "Authorization": "Bearer $KEY",
      "Content-Type": "application/json"
    }
  },
  "parameters": [
    {
      "name": "duration",
      "path": "",
      "type": "int",
      "required": true,
      "description": "",
      "constraints": {
        "default": 5,
        "min": 0,
        "max": 10
      },
      "example": 10
    }
  ],
  "agent_prompt": "use seedance_2_0"
}
)");
}

// Numbers of "any value" members are written back the way every JSON reader
// reads them: as doubles, with -0 keeping its sign.
TEST_F(ModelsCommand, SpecJSONNumberForms) {
  // Both large integers go through doubles and print in the shortest form that reads back to the
  // same double, so 123456789012345678901 becomes 123456789012345680000.
  answer(200, envelope(R"({"model_id": "spark_dance_v2_0", "name": "N",
      "parameters": [{"name": "seed", "type": "int",
                      "constraints": {"min": 1152921504606846976, "max": -0,
                                      "default": 123456789012345678901},
                      "example": -0}]})"));
  const auto r = env_.Run({"models", "spec", "seedance_2_0", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find(R"(      "constraints": {
        "default": 123456789012345680000,
        "min": 1152921504606847000,
        "max": -0
      },
      "example": -0
)"),
            std::string::npos)
      << r.out;
}

// Bytes that are not UTF-8 and unpaired surrogate escapes read as U+FFFD.
TEST_F(ModelsCommand, SpecWithInvalidTextReadsLeniently) {
  answer(200, envelope("{\"model_id\": \"spark_dance_v2_0\", \"name\": \"caf\xff \\ud800 x\"}"));
  const auto r = env_.Run({"models", "spec", "seedance_2_0", "--output", "json"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("  \"name\": \"caf\xef\xbf\xbd \xef\xbf\xbd x\",\n"), std::string::npos)
      << r.out;
}

// The envelope code decides the outcome over the HTTP status: a 502 carrying code 404 is reported
// as "not found". A code of 0 or 200 with no data is an error. Bodies that are not JSON are echoed
// back, with invalid bytes replaced.
TEST_F(ModelsCommand, SpecFailures) {
  const std::string hint = "\n  Hint: Run: lumora models list to see available models\n";
  struct Case {
    int status;
    std::string body, content_type, message;
  } const cases[] = {
      {502, R"({"status":{"code":404,"message":"not found"}})", "application/json",
       "model \"seedance_2_0\" not found"},
      {200, R"({"status":{"code":500,"message":"boom"}})", "application/json",
       "failed to fetch spec for \"seedance_2_0\": status 500: boom"},
      {502, "<html>Bad Gateway</html>", "text/html",
       "failed to fetch spec for \"seedance_2_0\": unexpected response: <html>Bad Gateway</html>"},
      // An echoed body never carries bytes that are not UTF-8.
      {502, "<html>\xff\xfe</html>", "text/html",
       "failed to fetch spec for \"seedance_2_0\": unexpected response: "
       "<html>\xef\xbf\xbd\xef\xbf\xbd</html>"},
      {200, R"({"status":{"code":0}})", "application/json",
       "failed to fetch spec for \"seedance_2_0\": unexpected response: {\"status\":{\"code\":0}}"},
      {200, R"({"status":{"code":200}})", "application/json",
       "failed to fetch spec for \"seedance_2_0\": unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body, c.content_type);
    const auto r = env_.Run({"models", "spec", "seedance_2_0"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // Each failure prints the error line, the hint, the usage text and a final blank line, and
    // leaves stdout empty.
    EXPECT_EQ(r.err, "Error: " + c.message + hint + kSpecUsage + "\n");
  }
}

TEST_F(ModelsCommand, TransportFailures) {
  std::string dead;
  {
    // The server exists only inside this block, so its URL names an address with nothing behind it
    // once the block ends. The error text after the URL comes from the system, so only the start
    // and end of the message are compared.
    FakeServer gone;
    dead = gone.URL();
  }
  env_.vars["LUMORA_MODELS_URL"] = dead;
  const auto spec = env_.Run({"models", "spec", "seedance_2_0"});
  EXPECT_EQ(spec.exit_status, 1);
  EXPECT_EQ(spec.out, "");
  EXPECT_TRUE(spec.err.starts_with("Error: failed to fetch spec for \"seedance_2_0\": Get \"" +
                                   dead + kSpecPath + "\": "))
      << spec.err;
  EXPECT_TRUE(spec.err.ends_with("\n  Hint: Run: lumora models list to see available models\n" +
                                 kSpecUsage + "\n"));

  const auto list = env_.Run({"models", "list"});
  EXPECT_EQ(list.exit_status, 1);
  EXPECT_TRUE(list.err.starts_with("Error: failed to fetch models: Get \"" + dead +
                                   "/api/v1/skill/models?page=1&page_size=20\": "))
      << list.err;
  // A list failure hints at the network, while a spec failure points to `models list`.
  EXPECT_TRUE(list.err.ends_with("\n  Hint: Check your network connection and try again\n" +
                                 kListUsage + "\n"));
}

TEST_F(ModelsCommand, ListFailure) {
  // A failure envelope sent without data is reported on stderr even when --output json is given,
  // and nothing reaches stdout.
  answer(200, R"({"status":{"code":500,"message":"db down"}})");
  const auto r = env_.Run({"models", "list", "--output", "json"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: failed to fetch models: status 500: db down\n"
            "  Hint: Check your network connection and try again\n" +
                kListUsage + "\n");
}

TEST_F(ModelsCommand, SpecNeedsExactlyOneArgument) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"models", "spec"}, "Error: accepts 1 arg(s), received 0\n"},
      {{"models", "spec", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
  };
  for (const auto& [args, first_line] : cases) {
    const auto r = env_.Run(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, first_line + kSpecUsage + "\n");
  }
  // The argument count is checked before any request is sent, so the service records nothing.
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace lumora::testing

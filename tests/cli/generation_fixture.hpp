/*
 * Shared fixture and expected help texts for the tests of the generation commands. Each usage
 * string is the whole help block that a failing command prints after its error line, and all three
 * end with the same global-flags block. Failure joins an error text and a usage block in the order
 * the program writes them on standard error. GenerationCommand points the model-spec, generation
 * and image-proxy URLs at one fake server in SetUp. Tests then call StoreAPIKey when they need a
 * credential, and read what the server received through RequestsTo.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

// A sandbox for the generation commands: a temporary HOME holding an API key
// in the credential file, and one fake server that plays the model-spec
// service, the generation API and the image proxy.
namespace lumora::testing {

// Appended to the end of every usage block below. Tests compare standard error byte for byte, so
// the column spacing here must match the program's help output exactly.
inline const std::string kGlobalFlagsBlock =
    "Global Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n";

inline const std::string kRunUsage =
    "Usage:\n"
    "  lumora run <model_id> [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg --param "
    "prompt=\"the cat turns its head\"\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param duration=5\n"
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg --param "
    "prompt=\"the cat turns its head\" --param mode=pro --output url\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param mode=pro --output json\n"
    "\n"
    "Flags:\n"
    "      --check               Validate everything, print the request body and the expected "
    "cost; submit nothing\n"
    "  -h, --help                help for run\n"
    "  -q, --jq string           Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --max-cost string     Refuse to submit when the task's expected cost is known and above "
    "AMOUNT\n"
    "      --no-wait             Submit the task, print its ID and exit (wait later with: lumora "
    "task wait)\n"
    "      --output string       Output format: url (URLs only), json (full response)\n"
    "      --param stringArray   Parameter as key=value (repeatable)\n"
    "      --save string         Download the output files into this directory\n"
    "      --strict-params       Fail on a --param the model's spec does not declare, before "
    "anything is sent\n"
    "      --timeout int         Maximum seconds to wait for result (default 10 minutes) "
    "(default 600)\n"
    "\n" +
    kGlobalFlagsBlock;

inline const std::string kTaskStatusUsage =
    "Usage:\n"
    "  lumora task status <task_id> [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora task status d758n65e878c73cmdg20\n"
    "  lumora task status d758n65e878c73cmdg20 --output url\n"
    "  lumora task status d758n65e878c73cmdg20 --output json\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for status\n"
    "  -q, --jq string       Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --last            Use the newest task of the journal (see lumora task list)\n"
    "      --output string   Output format: url (URLs only), json (full response)\n"
    "      --save string     Download the output files into this directory\n"
    "\n" +
    kGlobalFlagsBlock;

inline const std::string kImagesGenerateUsage =
    "Usage:\n"
    "  lumora images generate [flags]\n"
    "\n"
    "Examples:\n"
    "  lumora images generate --prompt=\"a blue cat\" --output json\n"
    "  lumora images generate --model gpt-image-2 --prompt=\"a blue cat\" --size 1024x1024\n"
    "  lumora images generate --prompt=\"a blue cat\" --output url\n"
    "\n"
    "Flags:\n"
    "  -h, --help                     help for generate\n"
    "  -q, --jq string                Apply this expression to the JSON output (see lumora help formatting)\n"
    "      --model string             Image model ID (default \"gpt-image-2\")\n"
    "      --output string            Output format: url (assets CDN URLs), json (full "
    "response)\n"
    "      --prompt string            Prompt to generate\n"
    "      --response-format string   Response format (default \"b64_json\")\n"
    "      --save string              Save the pictures into this directory\n"
    "      --size string              Image size (default \"1024x1024\")\n"
    "      --timeout int              Maximum seconds to wait for image generation (default "
    "600)\n"
    "\n" +
    kGlobalFlagsBlock;

// What the program writes on standard error when a command fails.
inline std::string Failure(const std::string& text, const std::string& usage) {
  // For example, Failure("x", kRunUsage) gives "Error: x\n", then the usage block ending in the
  // global flag's newline, then one more newline, so the output ends with a blank line. A text
  // that carries a hint line is passed in whole, newline included.
  return "Error: " + text + "\n" + usage + "\n";
}

// A two-line error text with the hint indented two spaces under it, passed through Failure like
// any other text.
inline const std::string kNoAPIKey =
    "API key not set\n"
    "  Hint: Run: lumora auth login to obtain an API key, or inject VASKIR_EXEC_TOKEN in "
    "managed runtimes";

// Base of the image and jq fixtures. No credential file is written by default, so a test that
// never calls StoreAPIKey gets the missing-key failure.
class GenerationCommand : public ::testing::Test {
 protected:
  // Only these three service URLs are redirected here; subclasses that reach other services set
  // more variables after calling this SetUp.
  void SetUp() override {
    env_.vars["LUMORA_MODELS_URL"] = server_.URL();
    env_.vars["LUMORA_GENERATION_URL"] = server_.URL();
    env_.vars["LUMORA_VASKIR_PROXY_URL"] = server_.URL();
  }

  void StoreAPIKey(const std::string& key) {
    // Replaces the whole credential file, so anything written there before, such as a token, is
    // dropped.
    WriteFile(env_.home() / ".config/lumora/config.yml", "api_key: " + key + "\n");
  }

  // The requests whose path begins with `prefix`, in order.
  std::vector<RecordedRequest> RequestsTo(const std::string& prefix) const {
    // Copies the matching recorded requests in the server's order; an empty prefix matches every
    // request.
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (r.path.starts_with(prefix)) out.push_back(r);
    }
    return out;
  }

  FakeServer server_;
  CommandEnv env_;
};

}  // namespace lumora::testing

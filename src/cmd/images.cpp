/*
 * Declares `images generate`, whose flags fill a shared options object that the handler reads when
 * the command runs. The handler prepares the --jq filter and builds the request from the flag
 * values, both before anything is sent. A dry run stops there and prints the request. Otherwise
 * credentials are loaded, the API key is checked, and GenerateImages sends the request and prints
 * the result.
 */
#include <cstdint>
#include <memory>
#include <string>

#include "clierrors/clierrors.hpp"
#include "cmd/commands.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/generate_images.hpp"
#include "cmd/value_completion.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "images/client.hpp"
#include "images/executor.hpp"

// The `images` group.
namespace lumora::cmd {
namespace {

struct ImagesGenerateOptions {
  std::string model = "gpt-image-2";
  std::string prompt;
  std::string size = "1024x1024";
  std::string response_format = "b64_json";
  std::string output;
  std::string jq;
  std::int64_t timeout = 600;  // seconds
  std::string save_dir;
};

constexpr const char* kGenerateExample =
    "  lumora images generate --prompt=\"a blue cat\" --output json\n"
    "  lumora images generate --model gpt-image-2 --prompt=\"a blue cat\" --size 1024x1024\n"
    "  lumora images generate --prompt=\"a blue cat\" --output url";

Status runImagesGenerate(Context& context, const ImagesGenerateOptions& f) {
  auto filter = JsonFilter::Prepare(f.jq, f.output);
  if (!filter) return Fail(std::move(filter).error());
  auto request = images::RequestFromValues(f.model, f.prompt, f.size, f.response_format);
  if (!request) return Fail(std::move(request).error());
  // A dry run returns before credentials are loaded, so it needs no stored key and touches no
  // credential store.
  if (context.dry_run) {
    context.err << "[dry-run] Would execute: POST <proxy>/lumora-cli-proxy-api/images/generations\n"
                << "[dry-run] request=" << images::RequestText(*request) << "\n";
    return {};
  }
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  // The key is checked here so that a missing key fails before GenerateImages checks the output
  // form and save directory, and before anything is paid for.
  LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
  return GenerateImages(context, config->api_key, *request, *filter, f.timeout, f.save_dir);
}

}  // namespace

void DeclareImagesCommand(cli::Command& images, Context& context) {
  cli::Command& generate =
      images.AddCommand("generate", "Generate an image through the proxy-backed image API");
  // The handler's lambda shares ownership of the options, so they stay alive for the handler after
  // this function returns, and the flags write into the same object the handler reads.
  auto options = std::make_shared<ImagesGenerateOptions>();
  generate.SetExample(kGenerateExample)
      .SetHandler([&context, options](cli::Command&, const std::vector<std::string>&) {
        return runImagesGenerate(context, *options);
      });
  cli::FlagSet& flags = generate.Flags();
  ImagesGenerateOptions& f = *options;
  // Each default here repeats the struct's initializer; keep the two equal when changing either
  // one.
  flags.String(&f.model, "model", "gpt-image-2", "Image model ID");
  flags.String(&f.prompt, "prompt", "", "Prompt to generate");
  flags.String(&f.size, "size", "1024x1024", "Image size");
  flags.String(&f.response_format, "response-format", "b64_json", "Response format");
  flags.String(&f.output, "output", "",
               "Output format: url (assets CDN URLs), json (full response)");
  flags.Lookup("output")->complete = Words({"url", "json"});
  DeclareJqFlag(flags, &f.jq);
  flags.Int(&f.timeout, "timeout", 600, "Maximum seconds to wait for image generation");
  flags.String(&f.save_dir, "save", "", "Save the pictures into this directory");
}

}  // namespace lumora::cmd

#include <cstdint>
#include <string>

#include "cmd/commands.hpp"

// The `models` group (Part 4.3).
namespace lumora::cmd {
namespace {

struct ModelsListFlags {
  std::string type;
  std::string keywords;
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  std::string output;
};
ModelsListFlags models_list_flags;

struct ModelsSpecFlags {
  std::string output;
};
ModelsSpecFlags models_spec_flags;

constexpr const char* kListLong =
    "List models available on lumora.\n"
    "\n"
    "Output fields (--output json):\n"
    "  id                 Model identifier, use this as <model_id> in \"lumora models spec "
    "<model_id>\"\n"
    "  name               Human-readable model name\n"
    "  type               Model type: Video | Image | Audio\n"
    "  description        What the model does\n"
    "  input_modalities   Accepted input types: Text | Image | Video | Audio\n"
    "  output_modalities  Output types produced by the model\n"
    "\n"
    "Pagination fields:\n"
    "  total              Total number of matching models\n"
    "  page               Current page\n"
    "  page_size          Results per page\n"
    "  total_pages        Total number of pages";

constexpr const char* kListExample =
    "  lumora models list\n"
    "  lumora models list --type video\n"
    "  lumora models list --keywords kirin\n"
    "  lumora models list --output id\n"
    "  lumora models list --output json";

constexpr const char* kSpecLong =
    "Get the complete parameter specification for a model.\n"
    "\n"
    "Default output is agent_prompt: a formatted text containing:\n"
    "  - API endpoint, method, and headers\n"
    "  - Full request body template with all parameters\n"
    "  - Parameter table (type, required, allowed values, default, description)\n"
    "  - Async task polling instructions\n"
    "\n"
    "Use --output json to get the raw structured spec including:\n"
    "  model_id     Model identifier\n"
    "  name         Model display name\n"
    "  vendor       Provider (e.g. kling, vidu)\n"
    "  type         Model type (video / image / audio)\n"
    "  api          Endpoint, method, headers template\n"
    "  parameters   Full parameter definitions with types, constraints, children\n"
    "  agent_prompt Preformatted text ready to be injected into an LLM context";

constexpr const char* kSpecExample =
    "  lumora models spec kling_v2_6_i2v\n"
    "  lumora models spec seedance_2_0 --output json";

// `models list`: reads models_list_flags.
Status runModelsList(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

// `models spec <model_id>`: reads models_spec_flags; args[0] is the model ID.
Status runModelsSpec(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

}  // namespace

std::unique_ptr<cli::Command> NewModelsCommand() {
  auto models = std::make_unique<cli::Command>("models", "Browse available models");

  cli::Command& list = models->AddCommand("list", "List available models");
  list.SetLong(kListLong).SetExample(kListExample).SetHandler(runModelsList);
  cli::FlagSet& list_flags = list.Flags();
  list_flags.String(&models_list_flags.type, "type", "", "Filter by type (video, image, audio)");
  list_flags.String(&models_list_flags.keywords, "keywords", "", "Search by keyword");
  list_flags.Int(&models_list_flags.page, "page", 1, "Page number");
  list_flags.Int(&models_list_flags.page_size, "page-size", 20, "Results per page");
  list_flags.String(&models_list_flags.output, "output", "",
                    "Output format: id (IDs only), json (full response)");

  cli::Command& spec = models->AddCommand("spec <model_id>", "Get full parameter spec for a model");
  spec.SetLong(kSpecLong)
      .SetExample(kSpecExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler(runModelsSpec);
  spec.Flags().String(&models_spec_flags.output, "output", "", "Output format (json)");
  return models;
}

}  // namespace lumora::cmd

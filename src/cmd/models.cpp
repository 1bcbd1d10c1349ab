/*
 * Adds the two subcommands of the models group, list and spec. DeclareModelsCommand binds each
 * command's flags to fields of an options struct that it shares with the handler, so the parsed
 * values are in place when the handler runs. Each handler prepares the --jq filter first, then
 * fetches from the models service and records what came back for shell completion. It then prints
 * either JSON through the filter or a text form: a table or bare IDs for list, and the ready-made
 * agent prompt for spec.
 */
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/jq_output.hpp"
#include "cmd/value_completion.hpp"
#include "models/records.hpp"
#include "models/service.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"

// The `models` group. All ID mapping happens in the models library; these
// handlers only format what it returns.
namespace lumora::cmd {
namespace {

// Flag values of models list; the defaults match those given to the flags below, page 1 with 20
// results per page.
struct ModelsListOptions {
  std::string type;
  std::string keywords;
  std::int64_t page = 1;
  std::int64_t page_size = 20;
  // Empty prints the table, "id" prints one ID per line, and "json" prints the whole response.
  std::string output;
  std::string jq;
};

// Flag values of models spec; an empty output prints the agent prompt.
struct ModelsSpecOptions {
  std::string output;
  std::string jq;
};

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

// Display widths count code points so that accented and CJK names line up
// like ASCII ones; longer values are kept whole and push the next column.
std::string padRight(const std::string& text, std::size_t width) {
  // For example "abc" at width 8 gets five spaces, while a 35-character ID at width 30 gets none,
  // so its row runs wider than the others.
  const std::size_t runes = format::RuneCount(text);
  return runes >= width ? text : text + std::string(width - runes, ' ');
}

// Cuts at a byte limit as the listing promises, but never inside a UTF-8
// sequence: a split character would print as garbage.
std::string truncate(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Leaves room for the three dots, so the result never exceeds limit bytes: with limit 80 at most
  // 77 bytes of text are kept. The loop walks back over UTF-8 continuation bytes (10xxxxxx) until
  // cut sits on the first byte of a character, which is then left out whole.
  std::size_t cut = limit - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

// Makes each modality printable and joins them with ", ". An absent list gives an empty string, so
// the row still reads "Input:" with nothing after it.
std::string join(const std::optional<std::vector<std::string>>& items) {
  std::string out;
  if (!items) return out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ", ";
    out += term::Printable((*items)[i]);
  }
  return out;
}

void printTable(std::ostream& out, const models::ModelsListResponse& list) {
  // An absent models list counts as empty and prints the same message as an empty page, so the
  // loop below only runs on a present, non-empty list.
  const std::size_t count = list.models ? list.models->size() : 0;
  if (count == 0) {
    out << "No models found.\n";
    return;
  }
  // The header compares the rows on this page with the total over all pages, e.g. "Showing 20 of
  // 57 models (page 1/3)".
  out << "Showing " << count << " of " << list.total << " models (page " << list.page << "/"
      << list.total_pages << ")\n\n";
  for (const auto& model : *list.models) {
    // Each model takes a row with its ID padded to 30 and its type padded to 8. Below that come
    // the description, indented and cut to 80 bytes, then the modalities and a blank line.
    out << padRight(term::Printable(model.id), 30) << "  "
        << padRight(term::Printable(model.type), 8) << "  " << term::Printable(model.name) << "\n";
    if (!model.description.empty()) {
      out << "  " << term::Printable(truncate(model.description, 80)) << "\n";
    }
    out << "  Input: " << join(model.input_modalities)
        << "  \u2192  Output: " << join(model.output_modalities) << "\n\n";
  }
}

Status runModelsList(Context& context, const ModelsListOptions& options) {
  // The filter is prepared from the flags alone, so a bad --jq or --output fails before anything
  // is fetched.
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  auto list = models::List(models::NewClient(context.Session(), context.env), options.page,
                           options.page_size, options.type, options.keywords);
  if (!list) return Fail(std::move(list).error());
  // The IDs are remembered before printing, so completion learns them even when the JSON cannot be
  // written.
  RememberModelIDs(context, *list);
  std::ostream& out = context.out;
  // JSON is chosen by the filter's output form; the id form is read from the flag directly.
  if (filter->Output() == "json") {
    auto text = models::ModelsListResponseJSON(*list);
    if (!text) return Fail(std::move(text).error());
    return filter->Print(out, *text);
  } else if (options.output == "id") {
    if (list->models) {
      for (const auto& model : *list->models) out << term::Printable(model.id) << "\n";
    }
  } else {
    // The table is the form for any other output value, including the default empty one.
    printTable(out, *list);
  }
  return {};
}

Status runModelsSpec(Context& context, const ModelsSpecOptions& options,
                     const std::string& model_id) {
  auto filter = JsonFilter::Prepare(options.jq, options.output);
  if (!filter) return Fail(std::move(filter).error());
  auto spec = models::GetSpec(models::NewClient(context.Session(), context.env), model_id);
  if (!spec) return Fail(std::move(spec).error());
  // Recorded before printing, as in the list handler, so a later printing failure does not lose
  // it.
  RememberModelParams(context, model_id, *spec);
  std::ostream& out = context.out;
  if (filter->Output() == "json") {
    auto text = models::ModelSpecJSON(*spec);
    if (!text) return Fail(std::move(text).error());
    return filter->Print(out, *text);
  } else {
    // The text form is the agent prompt as the service returned it, only made printable.
    out << term::Printable(spec->agent_prompt) << "\n";
  }
  return {};
}

}  // namespace

void DeclareModelsCommand(cli::Command& models, Context& context) {
  cli::Command& list = models.AddCommand("list", "List available models");
  // The options live in a shared_ptr copied into the handler, so the field pointers handed to the
  // flag set stay valid for as long as the command keeps its handler. context is captured by
  // reference and must outlive the command.
  auto list_options = std::make_shared<ModelsListOptions>();
  list.SetLong(kListLong)
      .SetExample(kListExample)
      .SetHandler([&context, list_options](cli::Command&, const std::vector<std::string>&) {
        return runModelsList(context, *list_options);
      });
  cli::FlagSet& list_flags = list.Flags();
  list_flags.String(&list_options->type, "type", "", "Filter by type (video, image, audio)");
  list_flags.String(&list_options->keywords, "keywords", "", "Search by keyword");
  list_flags.Int(&list_options->page, "page", 1, "Page number");
  list_flags.Int(&list_options->page_size, "page-size", 20, "Results per page");
  list_flags.String(&list_options->output, "output", "",
                    "Output format: id (IDs only), json (full response)");
  // Shell completion offers only these two words for --output.
  list_flags.Lookup("output")->complete = Words({"id", "json"});
  DeclareJqFlag(list_flags, &list_options->jq);

  cli::Command& spec = models.AddCommand("spec <model_id>", "Get full parameter spec for a model");
  auto spec_options = std::make_shared<ModelsSpecOptions>();
  spec.SetLong(kSpecLong)
      .SetExample(kSpecExample)
      .SetArgs(cli::ExactArgs(1))
      .SetHandler([&context, spec_options](cli::Command&, const std::vector<std::string>& args) {
        // ExactArgs(1) is checked before the handler runs, so args holds exactly the model ID.
        return runModelsSpec(context, *spec_options, args.at(0));
      })
      .SetArgCompleter(ModelIDCompleter(context));
  spec.Flags().String(&spec_options->output, "output", "", "Output format (json)");
  spec.Flags().Lookup("output")->complete = Words({"json"});
  DeclareJqFlag(spec.Flags(), &spec_options->jq);
}

}  // namespace lumora::cmd

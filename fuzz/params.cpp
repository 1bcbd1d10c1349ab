// `--param` parsing and coercion. The input's first line is a model's
// "parameters" array; every further line is one `key=value` text.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "generation/params.hpp"
#include "platform/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto newline = text.find('\n');
  // With no newline, substr up to npos takes the whole input as the spec and params stays empty.
  const std::string_view spec_text = text.substr(0, newline);
  std::vector<std::string> params;
  if (newline != std::string_view::npos) {
    std::size_t start = newline + 1;
    // The <= admits a final empty line: for the six bytes S, newline, a=1, newline, the loop
    // pushes a=1 (end 5), then an empty text (start 6, end clamped to 6), so a trailing newline
    // adds one empty key=value text.
    while (start <= text.size()) {
      const auto end = std::min(text.find('\n', start), text.size());
      params.emplace_back(text.substr(start, end - start));
      start = end + 1;
    }
  }

  auto parameters = lumora::json::ParseAnswer(spec_text);
  if (!parameters) return 0;
  // The array is placed as the parameters member of an otherwise empty object, so the model-spec
  // reader finds it where a spec keeps it.
  nlohmann::json spec = nlohmann::json::object();
  spec["parameters"] = std::move(*parameters);
  auto model = lumora::models::ReadModelSpec(spec);
  if (!model) return 0;

  auto flat = lumora::generation::ParseParams(params);
  if (!flat) return 0;
  // A spec without parameters is coerced against an empty list; only an accepted coercion goes on
  // to be written.
  auto coerced = lumora::generation::ValidateAndCoerce(
      "model", *flat,
      model->parameters ? *model->parameters : std::vector<lumora::models::ModelParam>{});
  if (!coerced) return 0;
  lumora::json::Writer writer(/*indent=*/false);
  lumora::generation::WriteParams(writer, *coerced);
  (void)std::move(writer).Finish();
  return 0;
}

// The model-spec service's records: a model list and a model spec, read from
// any JSON and written back as indented JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "models/records.hpp"
#include "platform/json_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto doc = lumora::json::ParseAnswer(text);
  if (!doc) return 0;
  if (auto list = lumora::models::ReadModelsListResponse(*doc)) {
    (void)lumora::models::ModelsListResponseJSON(*list);
  }
  if (auto spec = lumora::models::ReadModelSpec(*doc)) {
    (void)lumora::models::ModelSpecJSON(*spec);
  }
  return 0;
}

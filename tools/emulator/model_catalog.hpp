#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumora::emulator {

// What a model produces when its task completes.
enum class OutputKind { kVideo, kImage, kAudio };

// What a completed task of a model is charged. The unit price is a decimal
// text; which one applies is picked by the value of one parameter. The
// quantity is the seconds of the "duration" parameter (a started second counts
// whole) or the pictures delivered.
struct Pricing {
  enum class Per { kSecond, kPicture };
  Per per = Per::kPicture;
  double default_duration = 0;  // seconds, when a task names none
  std::string param;            // the parameter that picks the price; empty: one price
  std::string default_value;    // its value when a task names none
  // Parameter value -> unit price; with no `param`, the one entry's key is empty.
  std::vector<std::pair<std::string, std::string>> prices;
};

// The charge of one task: quantity x unit price, the cost computed exactly in
// decimal (it keeps the unit price's decimal places).
struct Charge {
  std::int64_t quantity = 0;
  std::string unit_price;
  std::string cost;
};

// One model of the catalogue, as the model-spec service describes it.
struct ModelEntry {
  std::string id;  // backend ID
  std::string name;
  std::string vendor;
  std::string type;  // Video, Image, Audio
  std::string description;
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  nlohmann::json parameters;  // array of parameter records
  OutputKind output = OutputKind::kImage;
  bool synchronous = false;  // answered by the image proxy instead of a task
  Pricing pricing;           // empty `prices` for models without tasks
};

// The catalogue, in listing order.
const std::vector<ModelEntry>& Models();

// The model named by a backend ID or by the display ID users type; nullptr
// when there is none.
const ModelEntry* FindModel(const std::string& id);

// The model's full parameter spec with its endpoint on `base`.
nlohmann::json SpecOf(const ModelEntry& model, const std::string& base);

// The list record of a model.
nlohmann::json SummaryOf(const ModelEntry& model);

// Where tasks for `model` are created, on `base`.
std::string TaskEndpoint(const ModelEntry& model, const std::string& base);

// What a task of `model` with `params` costs; empty when the model has no
// prices.
std::optional<Charge> ChargeOf(const ModelEntry& model, const nlohmann::json& params);

// The price list of the task models as a text table for the help.
std::string PriceList();

}  // namespace lumora::emulator

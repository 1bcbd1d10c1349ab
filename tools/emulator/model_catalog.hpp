#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace lumora::emulator {

// What a model produces when its task completes.
enum class OutputKind { kVideo, kImage, kAudio };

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
  double unit_price = 0;     // per second of video or audio, per image otherwise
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

}  // namespace lumora::emulator

/*
 * Builds a fixed, in-memory catalogue of generation models from embedded JSON parameter records,
 * and derives from it lookups, charges, a price list and the list and spec records the model
 * service sends. Models() builds the catalogue once, on its first call. FindModel maps display IDs
 * to backend IDs through backendId before searching, and the pointers it returns stay valid for
 * the program's life. ChargeOf picks a unit price from the entry's Pricing by one request
 * parameter and multiplies it exactly as decimal text. SpecOf pairs the endpoint from TaskEndpoint
 * with a Markdown agent prompt rendered from the same parameter records.
 */
#include "emulator/model_catalog.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

namespace lumora::emulator {
namespace {

using nlohmann::json;

// Parameter records are written without their paths; the paths are filled in
// from the nesting when the catalogue is built.
const char* const kKirinI2vParams = R"([
  {"name": "prompt", "type": "string", "required": true,
   "description": "What happens in the video",
   "constraints": {"min_length": 1, "max_length": 2500},
   "example": "the fox turns its head and the snow starts to fall"},
  {"name": "image", "type": "string", "required": true,
   "description": "URL of the picture used as the first frame",
   "example": "https://cdn.example.com/first-frame.png"},
  {"name": "negative_prompt", "type": "string", "required": false,
   "description": "What the video should avoid",
   "constraints": {"max_length": 2500}, "example": "blur, text, watermark"},
  {"name": "duration", "type": "int", "required": false,
   "description": "Length of the video in seconds",
   "constraints": {"enum": ["5", "10"], "default": 5}, "example": 5},
  {"name": "mode", "type": "string", "required": false,
   "description": "std is faster, pro renders more detail",
   "constraints": {"enum": ["std", "pro"], "default": "std"}},
  {"name": "cfg_scale", "type": "float", "required": false,
   "description": "How closely the video follows the prompt",
   "constraints": {"min": 0, "max": 1, "default": 0.5}, "example": 0.5},
  {"name": "camera_control", "type": "object", "required": false,
   "description": "Camera movement",
   "children": [
     {"name": "type", "type": "string", "required": true,
      "description": "A preset movement, or simple to set the movement in config",
      "constraints": {"enum": ["simple", "down_back", "forward_up", "right_turn_forward",
                               "left_turn_forward"]},
      "example": "simple"},
     {"name": "config", "type": "object", "required": false,
      "description": "Movement for the simple type; set exactly one axis",
      "children": [
        {"name": "horizontal", "type": "float", "required": false,
         "description": "Sideways travel", "constraints": {"min": -10, "max": 10}},
        {"name": "vertical", "type": "float", "required": false,
         "description": "Up and down travel", "constraints": {"min": -10, "max": 10}},
        {"name": "zoom", "type": "float", "required": false,
         "description": "Zoom in (positive) or out", "constraints": {"min": -10, "max": 10}},
        {"name": "roll", "type": "float", "required": false,
         "description": "Rotation around the lens axis", "constraints": {"min": -10, "max": 10}}
      ]}
   ]}
])";

// The `resolution` values here are also the keys of this model's price list in Models(). A value
// missing from that list is charged at the default 720p price by ChargeOf, so the enum and the
// prices must be kept in step.
const char* const kSeedanceParams = R"([
  {"name": "prompt", "type": "string", "required": true,
   "description": "Scene, subject and motion of the video",
   "constraints": {"min_length": 1, "max_length": 2000}, "example": "a cat running through tall grass"},
  {"name": "duration", "type": "integer", "required": false,
   "description": "Length of the video in seconds",
   "constraints": {"min": 2, "max": 12, "default": 5}, "example": 5},
  {"name": "resolution", "type": "string", "required": false,
   "description": "Output resolution",
   "constraints": {"enum": ["480p", "720p", "1080p"], "default": "720p"}},
  {"name": "mode", "type": "string", "required": false,
   "description": "std is faster, pro renders more detail",
   "constraints": {"enum": ["std", "pro"], "default": "std"}},
  {"name": "ratio", "type": "string", "required": false,
   "description": "Aspect ratio",
   "constraints": {"enum": ["16:9", "9:16", "1:1", "4:3", "21:9"], "default": "16:9"}},
  {"name": "seed", "type": "integer", "required": false,
   "description": "Random seed; -1 picks one",
   "constraints": {"min": -1, "max": 4294967295, "default": -1}},
  {"name": "camera_fixed", "type": "boolean", "required": false,
   "description": "Keep the camera still", "constraints": {"default": false}},
  {"name": "first_frame", "type": "string|array", "required": false,
   "description": "Image URL for the first frame, or a JSON array of URLs for first and last frame",
   "example": "https://cdn.example.com/start.png"},
  {"name": "reference_images", "type": "array[string]", "required": false,
   "description": "Image URLs whose subjects and style the video keeps",
   "constraints": {"max_items": 4},
   "example": ["https://cdn.example.com/ref-1.png"]}
])";

// Every `size` enum value has an entry in this model's per-picture price list. `max_images` does
// not change the charge, because ChargeOf counts one picture per task.
const char* const kSeedreamParams = R"([
  {"name": "prompt", "type": "string", "required": true,
   "description": "Description of the picture",
   "constraints": {"min_length": 1, "max_length": 4000}, "example": "a lighthouse at dawn, watercolour"},
  {"name": "size", "type": "string", "required": false,
   "description": "Output size",
   "constraints": {"enum": ["1K", "2K", "4K", "2048x2048", "2304x1728", "1728x2304"],
                   "default": "2K"}},
  {"name": "image_urls", "type": "array", "required": false,
   "description": "Reference pictures to edit or combine",
   "constraints": {"max_items": 10}},
  {"name": "max_images", "type": "integer", "required": false,
   "description": "Upper bound of pictures produced",
   "constraints": {"min": 1, "max": 15, "default": 1}},
  {"name": "guidance_scale", "type": "number", "required": false,
   "description": "Prompt adherence",
   "constraints": {"min": 1, "max": 10, "default": 2.5}},
  {"name": "watermark", "type": "boolean", "required": false,
   "description": "Add a visible watermark", "constraints": {"default": true}}
])";

// There is no `prompt` record, so the template and the table show `content` as the required field.
// `n` is not counted by ChargeOf either; it charges one picture per task.
const char* const kOmniParams = R"([
  {"name": "content", "type": "array[object]", "required": true,
   "description": "Ordered text and image parts, e.g. [{\"type\":\"text\",\"text\":\"...\"},{\"type\":\"image_url\",\"image_url\":\"https://...\"}]",
   "example": [{"type": "text", "text": "a paper boat on a pond"}]},
  {"name": "aspect_ratio", "type": "string", "required": false,
   "description": "Aspect ratio of the picture",
   "constraints": {"enum": ["1:1", "16:9", "9:16", "4:3", "3:4"], "default": "1:1"}},
  {"name": "resolution", "type": "string", "required": false,
   "description": "Output resolution",
   "constraints": {"enum": ["1k", "2k"], "default": "1k"}},
  {"name": "n", "type": "int", "required": false,
   "description": "Number of pictures",
   "constraints": {"min": 1, "max": 4, "default": 1}}
])";

// This is the only synchronous entry. agentPrompt spreads its template straight into the top level
// of the request body rather than under input[0].params.
const char* const kGptImageParams = R"([
  {"name": "prompt", "type": "string", "required": true,
   "description": "Description of the picture", "example": "a blue cat"},
  {"name": "size", "type": "string", "required": false,
   "description": "Output size in pixels",
   "constraints": {"enum": ["1024x1024", "1536x1024", "1024x1536", "auto"],
                   "default": "1024x1024"}},
  {"name": "response_format", "type": "string", "required": false,
   "description": "How the picture is returned",
   "constraints": {"enum": ["b64_json"], "default": "b64_json"}}
])";

// `duration` is a number here, so chargedSeconds rounds a fractional value up: 2.5 is billed as 3
// seconds at this model's single price.
const char* const kMelodiaParams = R"([
  {"name": "prompt", "type": "string", "required": true,
   "description": "Mood, instruments and tempo of the piece",
   "constraints": {"min_length": 1, "max_length": 1000}, "example": "calm piano over soft rain"},
  {"name": "duration", "type": "number", "required": false,
   "description": "Length in seconds",
   "constraints": {"min": 1, "max": 30, "default": 10}, "example": 10},
  {"name": "genre", "type": "string", "required": false,
   "description": "Musical genre",
   "constraints": {"enum": ["ambient", "classical", "electronic", "jazz", "lofi", "rock"]}},
  {"name": "instrumental", "type": "bool", "required": false,
   "description": "Leave out vocals", "constraints": {"default": true}},
  {"name": "tags", "type": "array[string]", "required": false,
   "description": "Extra style tags", "constraints": {"max_items": 8},
   "example": ["warm", "slow"]}
])";

// The same alias rules users see in the client, so that the display IDs an
// agent copies out of a prompt also work here.
const std::pair<const char*, const char*> kPrefixAliases[] = {
    {"kling_", "kirin_"}, {"seedance_", "spark_dance_v"}, {"seedream_", "spark_dream_"}};

// Maps a display ID to its backend ID. One exact ID is handled first; otherwise the first prefix
// in kPrefixAliases that matches is swapped and the rest kept, so the seedance_ prefix plus 2_0
// gives spark_dance_v2_0. An ID with no known prefix comes back unchanged, which lets backend IDs
// pass straight through.
std::string backendId(const std::string& id) {
  // This is checked before the prefixes because the generic prefix rule would give kirin_image_o1,
  // which no catalogue entry has.
  if (id == "kling_image_o1") return "kirin_image_omni";
  for (const auto& [display, backend] : kPrefixAliases) {
    if (id.starts_with(display)) return backend + id.substr(std::string(display).size());
  }
  return id;
}

// Writes each record's dotted path from its parent's path and recurses into children, giving paths
// like input[0].params.camera_control.config.zoom. Records are changed in place. Each one needs a
// string `name`, or get<std::string> throws.
void fillPaths(json& params, const std::string& parent) {
  for (auto& p : params) {
    const std::string path = parent + "." + p["name"].get<std::string>();
    p["path"] = path;
    if (p.contains("children")) fillPaths(p["children"], path);
  }
}

// Assembles one catalogue entry. The raw parameter text is parsed here, so a malformed constant
// throws while the static catalogue is first built, on the first call to Models().
ModelEntry model(std::string id, std::string name, std::string vendor, std::string type,
                 std::string description, std::vector<std::string> in, std::vector<std::string> out,
                 const char* params, OutputKind kind, Pricing pricing, bool synchronous = false) {
  ModelEntry m;
  m.id = std::move(id);
  m.name = std::move(name);
  m.vendor = std::move(vendor);
  m.type = std::move(type);
  m.description = std::move(description);
  m.input_modalities = std::move(in);
  m.output_modalities = std::move(out);
  m.parameters = json::parse(params);
  // The root matches where asynchronous request bodies carry their parameters (see agentPrompt).
  fillPaths(m.parameters, "input[0].params");
  m.output = kind;
  m.pricing = std::move(pricing);
  m.synchronous = synchronous;
  return m;
}

// For per-second pricing, the quantity comes later from the task's duration, or from
// default_duration when the task names none.
Pricing perSecond(double default_duration, std::string param, std::string default_value,
                  std::vector<std::pair<std::string, std::string>> prices) {
  return Pricing{Pricing::Per::kSecond, default_duration, std::move(param),
                 std::move(default_value), std::move(prices)};
}

// default_duration is 0 because it is only read for per-second charges and listings.
Pricing perPicture(std::string param, std::string default_value,
                   std::vector<std::pair<std::string, std::string>> prices) {
  return Pricing{Pricing::Per::kPicture, 0, std::move(param), std::move(default_value),
                 std::move(prices)};
}

// A parameter's value as the key of a price: texts as they are, anything else
// in its JSON form ("10" for 10).
std::string priceKey(const json& value) {
  // A string such as 720p keys as its plain text, not the quoted form that dump would give. A
  // number 720 keys as 720, which matches no resolution key and so falls back to the default
  // price.
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// The seconds a task is charged for: its duration rounded up to whole
// seconds, or the default when it names none that is a positive number.
std::int64_t chargedSeconds(const json& params, double fallback) {
  double seconds = fallback;
  // A numeric duration is taken as it is. A string such as "10" (the Kirin enum holds strings)
  // must parse whole; "10s" keeps the fallback.
  if (const auto it = params.find("duration"); it != params.end()) {
    if (it->is_number()) {
      seconds = it->get<double>();
    } else if (it->is_string()) {
      const std::string text = it->get<std::string>();
      double parsed = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size()) seconds = parsed;
    }
  }
  // Zero, negative, NaN and infinite values all revert to the fallback. Otherwise the value is
  // rounded up, so 7.2 seconds is charged as 8.
  if (!std::isfinite(seconds) || seconds <= 0) seconds = fallback;
  // No duration the catalogue allows comes near; the cap keeps the product in range.
  return static_cast<std::int64_t>(std::ceil(std::min(seconds, 1e6)));
}

// quantity x price, exactly: the price's digits as a whole number times the
// quantity, with the price's decimal places put back.
std::string multiplyDecimal(std::int64_t quantity, const std::string& price) {
  // For example, quantity 8 and price "0.125" give places 3 and digits "0125", which is 125. The
  // product 1000 becomes "1.000". Trailing zeros are kept, so the cost has the unit price's
  // decimal places.
  const std::size_t point = price.find('.');
  const std::size_t places = point == std::string::npos ? 0 : price.size() - point - 1;
  std::string digits = price;
  if (point != std::string::npos) digits.erase(point, 1);
  // std::stoll throws on a price that is not all digits once the point is removed, so catalogue
  // prices must be plain decimals.
  std::string product = std::to_string(quantity * std::stoll(digits));
  if (places == 0) return product;
  // Left-pads so at least one digit stays before the point. With quantity 1 and "0.03", the
  // product "3" becomes "003" and then "0.03".
  if (product.size() <= places) product.insert(0, places + 1 - product.size(), '0');
  product.insert(product.size() - places, ".");
  return product;
}

// A record without a type gives an empty label, which templateParams shows as "<>".
std::string typeLabel(const json& p) { return p.value("type", ""); }

// A text made safe for a Markdown table cell.
std::string tableCell(const std::string& text) {
  std::string out;
  for (const char c : text) {
    // A backslash before each pipe stops text such as the string|array type from ending the table
    // cell.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Summarises one constraints object using only the first kind present, in this order: enum,
// min/max range, max_length, max_items. Seedance duration gives "2..12", and a bound that is
// missing leaves its side empty, as in "..10". A prompt with min_length and max_length shows only
// "up to 2500 chars". Enum values must be strings, or get throws.
std::string allowedValues(const json& c) {
  std::ostringstream out;
  if (c.contains("enum")) {
    bool first = true;
    for (const auto& v : c["enum"]) {
      out << (first ? "" : ", ") << v.get<std::string>();
      first = false;
    }
  } else if (c.contains("min") || c.contains("max")) {
    // Bounds are shown in JSON form, so the seed maximum prints as 4294967295.
    out << (c.contains("min") ? c["min"].dump() : "") << ".."
        << (c.contains("max") ? c["max"].dump() : "");
  } else if (c.contains("max_length")) {
    out << "up to " << c["max_length"].dump() << " chars";
  } else if (c.contains("max_items")) {
    out << "up to " << c["max_items"].dump() << " items";
  }
  return out.str();
}

// Emits one Markdown row per record, then its children straight after it with the parent's name
// and a dot as prefix, so camera_control.type follows camera_control.
void tableRows(const json& params, const std::string& prefix, std::ostringstream& out) {
  for (const auto& p : params) {
    const std::string name = prefix + p["name"].get<std::string>();
    // Records without constraints get an empty object here, which leaves their allowed-values and
    // default cells empty.
    const json c = p.value("constraints", json::object());
    out << "| " << name << " | " << tableCell(typeLabel(p)) << " | "
        << (p.value("required", false) ? "yes" : "no") << " | " << tableCell(allowedValues(c))
        << " | " << (c.contains("default") ? c["default"].dump() : "") << " | "
        << tableCell(p.value("description", "")) << " |\n";
    if (p.contains("children")) tableRows(p["children"], name + ".", out);
  }
}

// An example request body: required parameters and those with examples.
json templateParams(const json& params) {
  // Object parameters recurse. An object is kept only when its inner template is not empty and it
  // is required or has its own example, so the optional camera_control, which has no example, is
  // left out even though its required `type` has one.
  json out = json::object();
  for (const auto& p : params) {
    const std::string name = p["name"].get<std::string>();
    if (p.contains("children")) {
      json inner = templateParams(p["children"]);
      if (!inner.empty() && p.value("required", false))
        out[name] = inner;
      else if (!inner.empty() && p.contains("example"))
        out[name] = inner;
      continue;
    }
    // An example takes precedence over the placeholder. A required leaf without an example shows
    // its type in angle brackets, such as "<string>".
    if (p.contains("example"))
      out[name] = p["example"];
    else if (p.value("required", false))
      out[name] = "<" + typeLabel(p) + ">";
  }
  return out;
}

// Renders the Markdown guide embedded in SpecOf: title, endpoint, headers, a JSON body template,
// the parameter table, and then either the synchronous response note or the polling instructions,
// chosen by m.synchronous.
std::string agentPrompt(const ModelEntry& m, const std::string& endpoint) {
  std::ostringstream out;
  out << "# " << m.name << " (" << m.id << ")\n\n" << m.description << "\n\n";
  out << "## Endpoint\n\nPOST " << endpoint << "\n\n";
  out << "## Headers\n\nAuthorization: Bearer <YOUR_API_KEY>\nContent-Type: application/json\n\n";
  out << "## Request body\n\n";
  // Ordered, so that the template reads as a request would be written.
  nlohmann::ordered_json body = {{"model", m.id}};
  if (m.synchronous) {
    const json params = templateParams(m.parameters);
    // templateParams returns a plain json object, whose keys iterate in sorted order, so they
    // follow "model" alphabetically.
    for (const auto& [key, value] : params.items()) body[key] = value;
  } else {
    // Asynchronous bodies nest the template at input[0].params, the same root fillPaths gave the
    // records.
    body["input"] = nlohmann::ordered_json::array({{{"params", templateParams(m.parameters)}}});
  }
  out << body.dump(2) << "\n\n";
  out << "## Parameters\n\n| name | type | required | allowed values | default | description |\n"
      << "|---|---|---|---|---|---|\n";
  tableRows(m.parameters, "", out);
  out << "\nNested object parameters are set with dotted names on the command line, for "
         "example --param camera_control.type=simple. Array parameters take a JSON array.\n\n";
  if (m.synchronous) {
    out << "## Response\n\nThe picture comes back in the same response as Base64 in "
           "data[0].b64_json. With the CLI: lumora images generate --model "
        << m.id << " --prompt \"...\" --output url\n";
  } else {
    // The polling URL is the task endpoint with /task/{id} appended, so it changes whenever
    // TaskEndpoint does.
    out << "## Polling\n\nThe response holds the task id. Poll GET " << endpoint
        << "/task/{id} every 5 seconds until status is \"completed\" or \"failed\". The "
           "results are at output[].content[].url; a failed task carries error.message.\n\n"
           "With the CLI: lumora run "
        << m.id << " --param prompt=\"...\" --output url\n";
  }
  return out.str();
}

}  // namespace

// A function-local static, initialised exactly once even under concurrent first calls and never
// changed afterwards. FindModel and listModels hand out pointers into it, and its order is the
// listing order of the model service. The synchronous entry has an empty Pricing, so ChargeOf and
// PriceList skip it.
const std::vector<ModelEntry>& Models() {
  static const std::vector<ModelEntry> models = {
      model("spark_dance_v2_0", "Seedance 2.0", "spark", "Video",
            "Text or image to video with natural motion and consistent subjects, up to 12 "
            "seconds in 1080p.",
            {"Text", "Image"}, {"Video"}, kSeedanceParams, OutputKind::kVideo,
            perSecond(5, "resolution", "720p",
                      {{"480p", "0.05"}, {"720p", "0.07"}, {"1080p", "0.125"}})),
      model("kirin_v2_6_i2v", "Kirin V2.6 Image to Video", "kirin", "Video",
            "Animates a still picture into a 5 or 10 second clip, with camera presets and "
            "free camera moves.",
            {"Text", "Image"}, {"Video"}, kKirinI2vParams, OutputKind::kVideo,
            perSecond(5, "mode", "std", {{"std", "0.09"}, {"pro", "0.155"}})),
      model("spark_dream_4_0", "Seedream 4.0", "spark", "Image",
            "Text to image and multi-reference image editing at up to 4K.", {"Text", "Image"},
            {"Image"}, kSeedreamParams, OutputKind::kImage,
            perPicture("size", "2K",
                       {{"1K", "0.025"},
                        {"2K", "0.03"},
                        {"2048x2048", "0.03"},
                        {"2304x1728", "0.03"},
                        {"1728x2304", "0.03"},
                        {"4K", "0.055"}})),
      model("kirin_image_omni", "Kirin Image O1", "kirin", "Image",
            "One model for generating and editing pictures from interleaved text and image "
            "parts.",
            {"Text", "Image"}, {"Image"}, kOmniParams, OutputKind::kImage,
            perPicture("resolution", "1k", {{"1k", "0.04"}, {"2k", "0.065"}})),
      model("gpt-image-2", "GPT Image 2", "lumora", "Image",
            "Synchronous text to image through the image proxy; the picture comes back in the "
            "same response.",
            {"Text"}, {"Image"}, kGptImageParams, OutputKind::kImage, Pricing{}, true),
      model("melodia_v1_5", "Melodia 1.5", "melodia", "Audio",
            "Instrumental music from a text description, up to 30 seconds.", {"Text"}, {"Audio"},
            kMelodiaParams, OutputKind::kAudio, perSecond(10, "", "", {{"", "0.01"}})),
  };
  return models;
}

// A linear search over the catalogue after mapping the ID. Both display and backend IDs reach the
// same entry.
const ModelEntry* FindModel(const std::string& id) {
  const std::string backend = backendId(id);
  for (const auto& m : Models()) {
    if (m.id == backend) return &m;
  }
  return nullptr;
}

// Synchronous models share one proxy path whatever their ID. Task models get a path ending in
// their backend ID, such as base/model/v1/generation/kirin_v2_6_i2v.
std::string TaskEndpoint(const ModelEntry& model, const std::string& base) {
  if (model.synchronous) return base + "/lumora-cli-proxy-api/images/generations";
  return base + "/model/v1/generation/" + model.id;
}

std::optional<Charge> ChargeOf(const ModelEntry& model, const json& params) {
  const Pricing& pricing = model.pricing;
  // Only models with an empty price list get no charge.
  if (pricing.prices.empty()) return std::nullopt;
  std::string value = pricing.default_value;
  // With an empty `param` (the melodia entry), value stays the default "", which is that model's
  // single key.
  if (const auto it = params.find(pricing.param); !pricing.param.empty() && it != params.end()) {
    value = priceKey(*it);
  }
  // Returns a pointer into pricing.prices, which lives in the static catalogue, so it stays valid
  // after the lambda returns.
  const auto priceFor = [&](const std::string& wanted) -> const std::string* {
    for (const auto& [v, p] : pricing.prices) {
      if (v == wanted) return &p;
    }
    return nullptr;
  };
  // A value the list does not know is charged as the default one.
  const std::string* price = priceFor(value);
  if (price == nullptr) price = priceFor(pricing.default_value);
  // The last resort is the first listed price, used when even the default value has no entry.
  if (price == nullptr) price = &pricing.prices.front().second;
  Charge charge;
  // For example, Kirin with mode "pro" and duration "10" gives price "0.155", quantity 10 and cost
  // "1.550". An unknown mode is charged at the std price.
  charge.quantity = pricing.per == Pricing::Per::kSecond
                        ? chargedSeconds(params, pricing.default_duration)
                        : 1;  // each task delivers one picture
  charge.unit_price = *price;
  charge.cost = multiplyDecimal(charge.quantity, *price);
  return charge;
}

// Writes one block per priced model in catalogue order. A single unnamed price goes on the model's
// own line; otherwise the prices follow on an indented line with the default marked.
std::string PriceList() {
  std::ostringstream out;
  for (const auto& m : Models()) {
    const Pricing& p = m.pricing;
    if (p.prices.empty()) continue;
    out << "  " << m.id;
    if (p.per == Pricing::Per::kSecond) {
      // default_duration goes through the stream, so 5 prints as "5".
      out << ", per second of duration (default " << p.default_duration << " s):";
    } else {
      out << ", per picture:";
    }
    if (p.param.empty()) {
      out << " " << p.prices.front().second << "\n";
      continue;
    }
    out << " by " << p.param << "\n   ";
    const char* separator = " ";
    for (const auto& [value, price] : p.prices) {
      out << separator << value << " " << price << (value == p.default_value ? " (default)" : "");
      separator = ", ";
    }
    out << "\n";
  }
  return out.str();
}

// The list form leaves out vendor, parameters and endpoint; SpecOf carries those.
json SummaryOf(const ModelEntry& m) {
  return {{"id", m.id},
          {"name", m.name},
          {"type", m.type},
          {"description", m.description},
          {"input_modalities", m.input_modalities},
          {"output_modalities", m.output_modalities}};
}

json SpecOf(const ModelEntry& m, const std::string& base) {
  // The endpoint is computed once, so the api record and the agent prompt always name the same
  // URL.
  const std::string endpoint = TaskEndpoint(m, base);
  return {{"model_id", m.id},
          {"name", m.name},
          {"vendor", m.vendor},
          {"type", m.type},
          {"api",
           {{"endpoint", endpoint},
            {"method", "POST"},
            {"headers",
             {{"Authorization", "Bearer <YOUR_API_KEY>"}, {"Content-Type", "application/json"}}}}},
          {"parameters", m.parameters},
          {"agent_prompt", agentPrompt(m, endpoint)}};
}

}  // namespace lumora::emulator

/*
 * Serves the model catalogue over HTTP. One endpoint filters the list by type and keywords and
 * pages the matches; another returns one model's spec, looked up by backend or display ID. Answers
 * go out through SendEnvelope, and bad input becomes an envelope error with status 400 or 404.
 * Pages follow catalogue order.
 */
#include "emulator/model_service.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

#include "emulator/model_catalog.hpp"

namespace lumora::emulator {
namespace {

// The unsigned char cast keeps tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A positive integer query value; `fallback` when absent, empty when invalid.
std::optional<int> positiveParam(const httplib::Request& req, const char* name, int fallback) {
  if (!req.has_param(name)) return fallback;
  const std::string text = req.get_param_value(name);
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// True when every blank-separated keyword occurs in the model's texts.
bool matchesKeywords(const ModelEntry& m, const std::string& keywords) {
  const std::string haystack =
      lower(m.id + " " + m.name + " " + m.vendor + " " + m.type + " " + m.description);
  std::istringstream words(lower(keywords));
  std::string word;
  while (words >> word) {
    if (haystack.find(word) == std::string::npos) return false;
  }
  return true;
}

void listModels(const httplib::Request& req, httplib::Response& res) {
  constexpr int kMaxPageSize = 100;
  const auto page = positiveParam(req, "page", 1);
  const auto page_size = positiveParam(req, "page_size", 20);
  if (!page) return SendEnvelopeError(res, 400, "page must be a positive integer");
  if (!page_size || *page_size > kMaxPageSize) {
    return SendEnvelopeError(res, 400, "page_size must be an integer from 1 to 100");
  }
  // A missing parameter reads as empty, which disables that filter.
  const std::string type = lower(req.get_param_value("type"));
  const std::string keywords = req.get_param_value("keywords");

  std::vector<const ModelEntry*> matches;
  for (const auto& m : Models()) {
    if (!type.empty() && lower(m.type) != type) continue;
    if (!matchesKeywords(m, keywords)) continue;
    matches.push_back(&m);
  }
  const int total = static_cast<int>(matches.size());
  // Ceiling division: 6 matches with page_size 4 give 2 pages, and 0 matches give 0.
  const int total_pages = (total + *page_size - 1) / *page_size;
  nlohmann::json models = nlohmann::json::array();
  // A page past the end yields an empty list but still succeeds.
  const long first = static_cast<long>(*page - 1) * *page_size;
  for (long i = first; i < total && i < first + *page_size; ++i) {
    models.push_back(SummaryOf(*matches[static_cast<std::size_t>(i)]));
  }
  SendEnvelope(res, {{"models", models},
                     {"total", total},
                     {"page", *page},
                     {"page_size", *page_size},
                     {"total_pages", total_pages}});
}

void modelSpec(const httplib::Request& req, httplib::Response& res, const Origin& origin) {
  // matches[1] is the ID path segment captured by the route's regex.
  const ModelEntry* model = FindModel(req.matches[1]);
  if (model == nullptr) {
    return SendEnvelopeError(res, 404, "model " + std::string(req.matches[1]) + " not found");
  }
  SendEnvelope(res, SpecOf(*model, origin.base));
}

}  // namespace

void RegisterModelService(Router& router) {
  router.Get("/api/v1/skill/models", [](const httplib::Request& req, httplib::Response& res,
                                        const Origin&) { listModels(req, res); });
  router.Get("/api/v1/skill/models/([^/]+)/spec", modelSpec);
}

}  // namespace lumora::emulator

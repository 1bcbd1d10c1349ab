/*
 * Serves the catalogue read-only over three GET routes: search with an optional category,
 * free-text words and paging cursors; a skill's detail and versions; and one version's ZIP
 * archive. Handlers read only the static list from Skills() and keep nothing between requests, so
 * paging depends solely on the cursor the client sends back. Failures answer with a JSON object
 * holding one "error" message.
 */
#include "emulator/skill_service.hpp"

#include <cctype>
#include <charconv>
#include <sstream>

#include "emulator/crypto.hpp"
#include "emulator/skill_catalog.hpp"

namespace lumora::emulator {
namespace {

using nlohmann::json;

// The error text in search repeats this 50, so both must change together.
constexpr int kMaxLimit = 50;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts only a whole string of decimal digits with an optional leading minus: "12" gives 12,
// while "", "12x", " 12" or a value beyond int range gives nullopt.
std::optional<int> parseCount(const std::string& text) {
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Cursors are opaque to clients: the offset of the next result, encoded.
std::string cursorFor(int offset) { return Base64UrlEncode("offset=" + std::to_string(offset)); }

// Reverses cursorFor: offset 20 is encoded from "offset=20" and decodes back to 20. Text that does
// not decode, lacks the prefix, or carries a negative or non-numeric number is refused.
std::optional<int> offsetOf(const std::string& cursor) {
  const auto text = Base64UrlDecode(cursor);
  if (!text || !text->starts_with("offset=")) return std::nullopt;
  const auto offset = parseCount(text->substr(7));
  if (!offset || *offset < 0) return std::nullopt;
  return offset;
}

void sendError(httplib::Response& res, int status, const std::string& message) {
  SendJson(res, status, {{"error", message}});
}

// Every whitespace-separated query word, lowercased, must occur somewhere in the lowercased slug,
// name, description and category. Partial words count and order does not matter, so "rev code"
// finds code-review; an empty or blank query matches all.
bool matches(const Skill& s, const std::string& query) {
  const std::string haystack =
      lower(s.slug + " " + s.display_name + " " + s.description + " " + s.category);
  std::istringstream words(lower(query));
  std::string word;
  while (words >> word) {
    if (haystack.find(word) == std::string::npos) return false;
  }
  return true;
}

void search(const httplib::Request& req, httplib::Response& res) {
  int limit = 20;
  if (req.has_param("limit")) {
    const auto parsed = parseCount(req.get_param_value("limit"));
    // A present but bad limit is refused rather than clamped, so limit=0 or limit=51 gives 400.
    if (!parsed || *parsed < 1 || *parsed > kMaxLimit) {
      return sendError(res, 400, "limit must be an integer from 1 to 50");
    }
    limit = *parsed;
  }
  int offset = 0;
  // An empty cursor parameter, like an absent one, starts at the first result.
  if (const std::string cursor = req.get_param_value("cursor"); !cursor.empty()) {
    const auto parsed = offsetOf(cursor);
    if (!parsed) return sendError(res, 400, "invalid cursor");
    offset = *parsed;
  }
  const std::string category = lower(req.get_param_value("category"));
  const std::string query = req.get_param_value("q");

  std::vector<const Skill*> found;
  for (const auto& s : Skills()) {
    // The request's category is lowercased and compared exactly, so Media and media select the
    // same entries.
    if (!category.empty() && s.category != category) continue;
    if (matches(s, query)) found.push_back(&s);
  }
  json results = json::array();
  const int total = static_cast<int>(found.size());
  // Example with 22 matches and limit 20: the first page returns indices 0 to 19 and a cursor for
  // 20. The next returns 20 and 21 with an empty nextCursor, since 40 is not below 22. An offset
  // past the end gives an empty page.
  for (int i = offset; i < total && i < offset + limit; ++i) {
    const Skill& s = *found[static_cast<std::size_t>(i)];
    results.push_back({{"slug", s.slug},
                       {"displayName", s.display_name},
                       {"description", s.description},
                       {"category", s.category},
                       {"updatedAt", s.updated_at}});
  }
  const bool more = offset + limit < total;
  SendJson(res, 200, {{"results", results}, {"nextCursor", more ? cursorFor(offset + limit) : ""}});
}

void detail(const httplib::Request& req, httplib::Response& res) {
  const Skill* s = FindSkill(req.matches[1]);
  if (s == nullptr) return sendError(res, 404, "skill not found");
  SendJson(res, 200,
           {{"skill",
             {{"slug", s->slug},
              {"displayName", s->display_name},
              {"description", s->description},
              {"category", s->category}}},
            {"latestVersion", {{"version", s->versions.back()}}},
            {"versions", s->versions}});
}

void download(const httplib::Request& req, httplib::Response& res) {
  const Skill* s = FindSkill(req.matches[1]);
  if (s == nullptr) return sendError(res, 404, "skill not found");
  std::string version = req.get_param_value("version");
  if (version.empty()) version = s->versions.back();
  if (std::find(s->versions.begin(), s->versions.end(), version) == s->versions.end()) {
    return sendError(res, 404, "version " + version + " of " + s->slug + " not found");
  }
  auto archive = SkillArchive(*s, version);
  if (!archive) return sendError(res, 500, archive.error());
  res.set_header("Content-Disposition",
                 "attachment; filename=\"" + s->slug + "-" + version + ".zip\"");
  res.set_content(*archive, "application/zip");
}

}  // namespace

// The Origin each route receives is not used by these handlers.
void RegisterSkillService(Router& router) {
  router.Get("/search", [](const httplib::Request& req, httplib::Response& res, const Origin&) {
    search(req, res);
  });
  router.Get("/skills/([a-z0-9-]+)", [](const httplib::Request& req, httplib::Response& res,
                                        const Origin&) { detail(req, res); });
  router.Get("/skills/([a-z0-9-]+)/download",
             [](const httplib::Request& req, httplib::Response& res, const Origin&) {
               download(req, res);
             });
}

}  // namespace lumora::emulator

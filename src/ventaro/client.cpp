/*
 * Talks to the skill catalogue over HTTP and loads and saves its settings file. Every request goes
 * through get or downloadBinary, which join the base URL and path and send through the shared
 * session. Answers are parsed by parseObject and a Reader, whose member reads leave absent fields
 * at their defaults. Transport failures, HTTP status failures and parse failures each get their
 * own message prefix, and parse failures also get the protocol kind. NewClient picks the base URL
 * in order: the override, then the settings file, then the built-in URL.
 */
#include "ventaro/client.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::ventaro {
namespace {

using nlohmann::json;

// Missing and null members leave the field as it is; another JSON type fails.
lumora::json::Reader recordReader() {
  return lumora::json::Reader({"", lumora::json::Wording::kAsThe});
}

// The answer must parse and then pass the reader's object check, so a top-level array or scalar
// fails before any member is read.
Result<json> parseObject(const std::string& body) {
  auto parsed = lumora::json::ParseAnswer(body);
  if (!parsed) return Fail(std::move(parsed).error());
  json doc = std::move(*parsed);
  LUMORA_TRY(recordReader().Object(doc));
  return doc;
}

// The object member `key`, or an empty object when it is missing or null.
Result<const json*> readObject(const json& object, const char* key) {
  // Static, so the returned pointer stays valid after the call; member reads on it find nothing
  // and leave every field at its default.
  static const json kEmpty = json::object();
  const json* member = lumora::json::Reader::Find(object, key);
  if (member == nullptr) return &kEmpty;
  if (!member->is_object()) return Fail(recordReader().TypeError(key, *member, "object"));
  return member;
}

Result<SkillDetail> readSkillDetail(const std::string& body) {
  auto doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  lumora::json::Reader r = recordReader();
  SkillDetail detail;
  // A missing "skill" or "latestVersion" is not an error: {"skill":{"slug":"a"}} gives slug "a"
  // and an empty version.
  auto skill = readObject(*doc, "skill");
  if (!skill) return Fail(skill.error());
  LUMORA_TRY(r.Member(**skill, "slug", detail.skill.slug));
  LUMORA_TRY(r.Member(**skill, "displayName", detail.skill.display_name));
  LUMORA_TRY(r.Member(**skill, "description", detail.skill.description));
  auto latest = readObject(*doc, "latestVersion");
  if (!latest) return Fail(latest.error());
  LUMORA_TRY(r.Member(**latest, "version", detail.latest_version.version));
  return detail;
}

Result<SearchResult> readSearchResult(const std::string& body) {
  auto doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  lumora::json::Reader r = recordReader();
  SearchResult result;
  if (const json* results = r.Find(*doc, "results")) {
    if (!results->is_array()) return Fail(r.TypeError("results", *results, "array"));
    for (const json& element : *results) {
      // Null elements pass this check and still add an item to Results.
      if (!element.is_object() && !element.is_null()) {
        return Fail("cannot read a JSON " + std::string(element.type_name()) +
                    " as a search result");
      }
      SearchItem item;
      LUMORA_TRY(r.Member(element, "slug", item.slug));
      LUMORA_TRY(r.Member(element, "displayName", item.display_name));
      LUMORA_TRY(r.Member(element, "description", item.description));
      LUMORA_TRY(r.Member(element, "updatedAt", item.updated_at));
      result.Results.push_back(std::move(item));
    }
  }
  // A missing cursor stays empty, which the presenter takes as the last page.
  LUMORA_TRY(r.Member(*doc, "nextCursor", result.next_cursor));
  return result;
}

}  // namespace

std::string BaseURL() { return service::BuiltInBaseURL(service::Id::kCatalogue); }

Result<http::Response> Client::get(const std::string& path) const {
  const service::Id kService = service::Id::kCatalogue;
  // A GET carries an empty body; the URL is built by service::JoinURL from the base URL and the
  // path.
  return session_->Send(
      service::NewRequest(kService, "GET", service::JoinURL(kService, api_base_url_, path), ""));
}

Result<std::string> Client::downloadBinary(const std::string& path) const {
  const service::Id kService = service::Id::kCatalogue;
  std::string archive;
  // The download writes the body into `archive`, which is returned only when the status is 200;
  // both kinds of failure carry the "download failed: " prefix.
  auto response = session_->Send(
      service::NewDownload(kService, service::JoinURL(kService, api_base_url_, path), archive));
  if (!response) return Fail(Error::Wrap("download failed: ", std::move(response).error()));
  if (response->status != 200) {
    return Fail(Error::Wrap("download failed: ", service::StatusError(*response)));
  }
  return archive;
}

Result<SkillDetail> Client::GetSkillDetail(const std::string& slug) const {
  auto response = get("/skills/" + url::PathEscape(slug));
  if (!response) return Fail(Error::Wrap("request failed: ", std::move(response).error()));
  // Checked before the general status test, so a missing skill gets the not-found kind and a fixed
  // message instead of the status text.
  if (response->status == 404) return Fail(ErrorKind::kNotFound, "Skill not found");
  if (response->status != 200) {
    return Fail(Error::Wrap("Get skill failed: ", service::StatusError(*response)));
  }
  auto detail = readSkillDetail(response->body);
  // The protocol kind separates a bad answer from a failed request.
  if (!detail)
    return Fail(Error::Wrap("parse response failed: ", std::move(detail).error())
                    .SetKind(ErrorKind::kProtocol));
  return detail;
}

Result<std::string> Client::DownloadSkill(const std::string& slug,
                                          const std::string& version) const {
  std::string path = "/skills/" + url::PathEscape(slug) + "/download";
  // With no version the server picks the latest; slug "a" with version "1.2" gives
  // "/skills/a/download?version=1.2".
  if (!version.empty()) path += "?version=" + url::QueryComponentEscape(version);
  return downloadBinary(path);
}

Result<SearchResult> Client::SearchSkills(const std::string& query, const std::string& category,
                                          const std::string& cursor) const {
  // The page size is fixed at 20 and "q=" is sent even when empty; query "pdf" with cursor "c1"
  // gives "/search?q=pdf&limit=20&cursor=c1".
  std::string path = "/search?q=" + url::QueryComponentEscape(query) + "&limit=20";
  if (!category.empty()) path += "&category=" + url::QueryComponentEscape(category);
  if (!cursor.empty()) path += "&cursor=" + url::QueryComponentEscape(cursor);
  auto response = get(path);
  if (!response) return Fail(Error::Wrap("request failed: ", std::move(response).error()));
  if (response->status != 200) {
    // Unlike the detail request, the search failure also echoes the response body.
    return Fail(Error::Wrap("search failed: ", service::StatusError(*response),
                            " - " + service::EchoBody(response->body)));
  }
  auto result = readSearchResult(response->body);
  if (!result)
    return Fail(Error::Wrap("parse response failed: ", std::move(result).error())
                    .SetKind(ErrorKind::kProtocol));
  return result;
}

Client NewClient(http::Session& session, const std::string& override_url, const std::string& home) {
  if (!override_url.empty()) return Client(session, override_url);
  // A settings file that cannot be read or parsed is passed over without a message, and the
  // built-in URL is used.
  if (auto config = LoadConfig(home); config && !config->api_base_url.empty()) {
    return Client(session, config->api_base_url);
  }
  return Client(session, BaseURL());
}

std::string ConfigFilePath(const std::string& home) {
  // With an empty home the path becomes "./.claude/lumora-skills-config.json".
  return fs::Join({home.empty() ? "." : home, ".claude", "lumora-skills-config.json"});
}

Result<Config> LoadConfig(const std::string& home) {
  // A few URLs and a token; anything much larger was not written by us.
  constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
  auto content = fs::ReadRegularFile(ConfigFilePath(home), kMaxSettingsBytes);
  if (!content) return Fail(std::move(content).error());
  Config config;
  // An absent file yields a record with only the base URL set; the install directory and token
  // stay empty.
  if (!content->has_value()) {
    config.api_base_url = BaseURL();
    return config;
  }
  // An existing file without "api_base_url" leaves it empty, and NewClient then falls back to the
  // built-in URL.
  auto doc = parseObject(**content);
  if (!doc) return Fail(std::move(doc).error());
  lumora::json::Reader r = recordReader();
  LUMORA_TRY(r.Member(*doc, "api_base_url", config.api_base_url));
  LUMORA_TRY(r.Member(*doc, "install_dir", config.install_dir));
  LUMORA_TRY(r.Member(*doc, "auth_token", config.auth_token));
  return config;
}

Status SaveConfig(const std::string& home, const Config& config) {
  const std::string path = ConfigFilePath(home);
  // The parent directory is created first, since the atomic write needs it to exist.
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), 0755));
  lumora::json::Writer writer(true);
  writer.BeginObject();
  writer.Key("api_base_url");
  writer.String(config.api_base_url);
  writer.Key("install_dir");
  writer.String(config.install_dir);
  // An empty token is left out; loading the file again reads the missing member back as empty.
  if (!config.auth_token.empty()) {
    writer.Key("auth_token");
    writer.String(config.auth_token);
  }
  writer.EndObject();
  auto text = std::move(writer).Finish();
  // Serialising can fail, and then nothing is written.
  if (!text) return Fail(std::move(text).error());
  // The file may hold a token: owner-only, and never left half-written.
  return fs::WriteFileAtomic(path, *text, S_IRUSR | S_IWUSR);
}

}  // namespace lumora::ventaro

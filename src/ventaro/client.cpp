#include "ventaro/client.hpp"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "buildinfo/buildinfo.hpp"
#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/url.hpp"
#include "service/service.hpp"

namespace lumora::ventaro {
namespace {

using nlohmann::json;

Result<json> parseObject(const std::string& body) {
  auto parsed = lumora::json::ParseAnswer(body);
  if (!parsed) return Fail(std::move(parsed).error());
  json doc = std::move(*parsed);
  if (!doc.is_object() && !doc.is_null()) {
    return Fail("cannot read a JSON " + std::string(doc.type_name()) + " as an object");
  }
  return doc;
}

// Missing and null members leave the field as it is; another JSON type fails.
Status readString(const json& object, const char* key, std::string& out) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return Fail("cannot read a JSON " + std::string(it->type_name()) + " as the text \"" + key +
                "\"");
  }
  out = it->get<std::string>();
  return {};
}

Status readInt64(const json& object, const char* key, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_number_integer() &&
      (!it->is_number_unsigned() || it->get<std::uint64_t>() <= INT64_MAX)) {
    out = it->get<std::int64_t>();
    return {};
  }
  return Fail("cannot read a JSON " + std::string(it->type_name()) + " as the integer \"" + key +
              "\"");
}

Result<const json*> readObject(const json& object, const char* key) {
  static const json kEmpty = json::object();
  if (!object.is_object()) return &kEmpty;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kEmpty;
  if (!it->is_object()) {
    return Fail("cannot read a JSON " + std::string(it->type_name()) + " as the object \"" + key +
                "\"");
  }
  return &*it;
}

Result<SkillDetail> readSkillDetail(const std::string& body) {
  auto doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  SkillDetail detail;
  auto skill = readObject(*doc, "skill");
  if (!skill) return Fail(skill.error());
  LUMORA_TRY(readString(**skill, "slug", detail.Skill.Slug));
  LUMORA_TRY(readString(**skill, "displayName", detail.Skill.DisplayName));
  LUMORA_TRY(readString(**skill, "description", detail.Skill.Description));
  auto latest = readObject(*doc, "latestVersion");
  if (!latest) return Fail(latest.error());
  LUMORA_TRY(readString(**latest, "version", detail.LatestVersion.Version));
  return detail;
}

Result<SearchResult> readSearchResult(const std::string& body) {
  auto doc = parseObject(body);
  if (!doc) return Fail(doc.error());
  SearchResult result;
  if (doc->is_object()) {
    const auto it = doc->find("results");
    if (it != doc->end() && !it->is_null()) {
      if (!it->is_array()) {
        return Fail("cannot read a JSON " + std::string(it->type_name()) +
                    " as the array \"results\"");
      }
      for (const json& element : *it) {
        if (!element.is_object() && !element.is_null()) {
          return Fail("cannot read a JSON " + std::string(element.type_name()) +
                      " as a search result");
        }
        SearchItem item;
        if (element.is_object()) {
          LUMORA_TRY(readString(element, "slug", item.Slug));
          LUMORA_TRY(readString(element, "displayName", item.DisplayName));
          LUMORA_TRY(readString(element, "description", item.Description));
          LUMORA_TRY(readInt64(element, "updatedAt", item.UpdatedAt));
        }
        result.Results.push_back(std::move(item));
      }
    }
  }
  LUMORA_TRY(readString(*doc, "nextCursor", result.NextCursor));
  return result;
}

}  // namespace

std::string BaseURL() { return buildinfo::VentaroBaseURL(); }

Result<http::Response> Client::get(const std::string& path) const {
  const service::Id kService = service::Id::kCatalogue;
  return session_->Send(
      service::NewRequest(kService, "GET", service::JoinURL(kService, api_base_url_, path), ""));
}

Result<std::string> Client::downloadBinary(const std::string& path) const {
  const service::Id kService = service::Id::kCatalogue;
  auto response = session_->Send(
      service::NewDownload(kService, service::JoinURL(kService, api_base_url_, path)));
  if (!response) return Fail(Error::Wrap("download failed: ", std::move(response).error()));
  if (response->status != 200) {
    return Fail(Error::Wrap("download failed: ", service::StatusError(*response)));
  }
  return std::move(response->body);
}

Result<SkillDetail> Client::GetSkillDetail(const std::string& slug) const {
  auto response = get("/skills/" + url::PathEscape(slug));
  if (!response) return Fail(Error::Wrap("request failed: ", std::move(response).error()));
  if (response->status == 404) return Fail(ErrorKind::kNotFound, "Skill not found");
  if (response->status != 200) {
    return Fail(Error::Wrap("Get skill failed: ", service::StatusError(*response)));
  }
  auto detail = readSkillDetail(response->body);
  if (!detail)
    return Fail(Error::Wrap("parse response failed: ", std::move(detail).error())
                    .SetKind(ErrorKind::kProtocol));
  return detail;
}

Result<std::string> Client::DownloadSkill(const std::string& slug,
                                          const std::string& version) const {
  std::string path = "/skills/" + url::PathEscape(slug) + "/download";
  if (!version.empty()) path += "?version=" + url::QueryComponentEscape(version);
  return downloadBinary(path);
}

Result<SearchResult> Client::SearchSkills(const std::string& query, const std::string& category,
                                          const std::string& cursor) const {
  std::string path = "/search?q=" + url::QueryComponentEscape(query) + "&limit=20";
  if (!category.empty()) path += "&category=" + url::QueryComponentEscape(category);
  if (!cursor.empty()) path += "&cursor=" + url::QueryComponentEscape(cursor);
  auto response = get(path);
  if (!response) return Fail(Error::Wrap("request failed: ", std::move(response).error()));
  if (response->status != 200) {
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
  if (auto config = LoadConfig(home); config && !config->APIBaseURL.empty()) {
    return Client(session, config->APIBaseURL);
  }
  return Client(session, BaseURL());
}

std::string configFilePath(const std::string& home) {
  return fs::Join({home.empty() ? "." : home, ".claude", "lumora-skills-config.json"});
}

Result<Config> LoadConfig(const std::string& home) {
  // A few URLs and a token; anything much larger was not written by us.
  constexpr std::size_t kMaxSettingsBytes = std::size_t{1} << 20;
  auto content = fs::ReadRegularFile(configFilePath(home), kMaxSettingsBytes);
  if (!content) return Fail(std::move(content).error());
  Config config;
  if (!content->has_value()) {
    config.APIBaseURL = BaseURL();
    return config;
  }
  auto doc = parseObject(**content);
  if (!doc) return Fail(std::move(doc).error());
  LUMORA_TRY(readString(*doc, "api_base_url", config.APIBaseURL));
  LUMORA_TRY(readString(*doc, "install_dir", config.InstallDir));
  LUMORA_TRY(readString(*doc, "auth_token", config.AuthToken));
  return config;
}

Status SaveConfig(const std::string& home, const Config& config) {
  const std::string path = configFilePath(home);
  LUMORA_TRY(fs::MkdirAll(fs::Dir(path), 0755));
  lumora::json::Writer writer(true);
  writer.BeginObject();
  writer.Key("api_base_url");
  writer.String(config.APIBaseURL);
  writer.Key("install_dir");
  writer.String(config.InstallDir);
  if (!config.AuthToken.empty()) {
    writer.Key("auth_token");
    writer.String(config.AuthToken);
  }
  writer.EndObject();
  auto text = std::move(writer).Finish();
  if (!text) return Fail(std::move(text).error());
  // The file may hold a token: owner-only, and never left half-written.
  return fs::WriteFileAtomic(path, *text, S_IRUSR | S_IWUSR);
}

}  // namespace lumora::ventaro

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/result.hpp"

// The Ventaro skill catalogue: its HTTP client and its settings file.
namespace lumora::ventaro {

struct SkillInfo {
  std::string slug;
  std::string display_name;
  std::string description;
};

struct VersionInfo {
  std::string version;
};

// The catalogue's description of one skill.
struct SkillDetail {
  SkillInfo skill;
  VersionInfo latest_version;
};

struct SearchItem {
  std::string slug;
  std::string display_name;
  std::string description;
  std::int64_t updated_at = 0;
};

// One page of search results.
struct SearchResult {
  std::vector<SearchItem> Results;
  std::string next_cursor;
};

// The settings file's record.
struct Config {
  std::string api_base_url;
  std::string install_dir;
  std::string auth_token;
};

// The catalogue's default base URL, fixed at build time.
std::string BaseURL();

class Client {
 public:
  // A client whose requests go to `api_base_url` followed by each path,
  // through `session`, which must outlive it.
  Client(http::Session& session, std::string api_base_url)
      : api_base_url_(std::move(api_base_url)), session_(&session) {}

  // The base URL in use.
  const std::string& APIBaseURL() const { return api_base_url_; }

  // The skill's description; fails with "Skill not found", "Get skill failed:
  // HTTP N", "request failed: ..." or "parse response failed: ...".
  Result<SkillDetail> GetSkillDetail(const std::string& slug) const;

  // The skill's ZIP archive (the latest when `version` is empty); fails with
  // "download failed: ...".
  Result<std::string> DownloadSkill(const std::string& slug, const std::string& version) const;

  // One page of results; fails with "search failed: HTTP N - BODY", "request
  // failed: ..." or "parse response failed: ...".
  Result<SearchResult> SearchSkills(const std::string& query, const std::string& category,
                                    const std::string& cursor) const;

 private:
  Result<http::Response> get(const std::string& path) const;
  Result<std::string> downloadBinary(const std::string& path) const;

  std::string api_base_url_;
  http::Session* session_;
};

// A client for `override_url` (the LUMORA_VENTARO_URL setting) when it is not
// empty, else the base URL of the settings file below `home`, else BaseURL().
Client NewClient(http::Session& session, const std::string& override_url, const std::string& home);

// The settings file: `home`/.claude/lumora-skills-config.json, with "." for
// an empty `home` (the HOME variable unset).
std::string ConfigFilePath(const std::string& home);

// The stored settings below `home`; a missing file gives BaseURL() and
// nothing else. Fails when the file cannot be read or is not a settings
// record in JSON.
Result<Config> LoadConfig(const std::string& home);

// Writes the settings below `home` with owner-only access, replacing the file
// as a whole; fails when the directory or the file cannot be written.
Status SaveConfig(const std::string& home, const Config& config);

}  // namespace lumora::ventaro

#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "platform/result.hpp"

// The Ventaro skill catalogue: its client, its settings file and the
// operations of the skills commands.
namespace lumora::ventaro {

struct SkillInfo {
  std::string Slug;
  std::string DisplayName;
  std::string Description;
};

struct VersionInfo {
  std::string Version;
};

// The catalogue's description of one skill.
struct SkillDetail {
  SkillInfo Skill;
  VersionInfo LatestVersion;
};

struct SearchItem {
  std::string Slug;
  std::string DisplayName;
  std::string Description;
  std::int64_t UpdatedAt = 0;
};

// One page of search results.
struct SearchResult {
  std::vector<SearchItem> Results;
  std::string NextCursor;
};

// The settings file's record.
struct Config {
  std::string APIBaseURL;
  std::string InstallDir;
  std::string AuthToken;
};

// Where the operations that talk to the user write and read, and whether they style.
struct Console {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  bool color = false;
};

// The catalogue's default base URL, fixed at build time.
std::string BaseURL();

class Client {
 public:
  // A client whose requests go to `api_base_url` followed by each path.
  explicit Client(std::string api_base_url) : api_base_url_(std::move(api_base_url)) {}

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

  // Installs the skill into the global repository and links it into every
  // detected agent, printing its progress; fails when the slug is refused, the
  // catalogue fails or the archive cannot be unpacked.
  Status Add(const std::string& slug, const std::string& version, bool global, bool yes,
             Console& console) const;

  // Searches and prints one page, handing it to `on_page` when given; fails
  // in interactive mode or when the search fails.
  Status Find(const std::string& query, const std::string& category, bool interactive,
              const std::string& cursor, Console& console,
              const std::function<void(const SearchResult&)>& on_page = {}) const;

  // Find without a query; the sort key is accepted and not used.
  Status List(const std::string& category, const std::string& sort, Console& console) const;

  // Stores `set_url` in the settings file, or shows the settings when `show`
  // is on; fails when neither is asked or the settings cannot be read or written.
  Status Config(const std::string& set_url, bool show, Console& console) const;

 private:
  Result<http::Response> get(const std::string& path) const;
  Result<std::string> downloadBinary(const std::string& path) const;

  std::string api_base_url_;
};

// A client for LUMORA_VENTARO_URL, else the settings file's base URL, else BaseURL().
Client NewClient();

// The home directory, or "." when it cannot be determined.
std::string homeDir();

// The settings file: ~/.claude/lumora-skills-config.json.
std::string configFilePath();

// The stored settings; a missing file gives BaseURL() and nothing else. Fails
// when the file cannot be read or is not a settings record in JSON.
Result<Config> LoadConfig();

// Writes the settings with owner-only access, replacing the file as a whole;
// fails when the directory or the file cannot be written.
Status SaveConfig(const Config& config);

}  // namespace lumora::ventaro

#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "platform/term.hpp"
#include "ventaro/agent_detector.hpp"
#include "ventaro/client.hpp"
#include "ventaro/service.hpp"

// What the skills commands print: every line of an installation, a search
// page and the settings, styled when colour is on.
namespace lumora::ventaro {

class Presenter {
 public:
  Presenter(std::ostream& out, bool color) : out_(out), color_(color) {}

  // The steps of `skills add`, in the order they happen.
  void InstallStarted(const std::string& slug);
  void SkillChosen(const SkillDetail& detail, const std::string& version);
  void Downloading();
  void Downloaded(const std::string& sha256, const std::vector<AgentConfig>& agents);
  void AskOverwrite(const std::string& slug);
  void InstallCancelled();
  void Extracting();
  void Installed(const InstallReport& report);

  // `skills find` and `skills list`: the search line, then the page.
  void SearchStarted(const std::string& query, const std::string& category);
  void SearchPage(const SearchResult& page);

  // `skills config`.
  void SettingsUpdated(const std::string& url);
  void SettingsShown(const Config& settings, const std::string& path);

 private:
  std::string paint(term::Style style, std::string_view text) const;

  std::ostream& out_;
  bool color_;
};

// The plan of a `skills add --dry-run`, on `err`: the skill, the version,
// the target under `home` and the agents that would be linked.
void PrintDryRunPlan(std::ostream& err, const std::string& slug, const std::string& version,
                     const std::string& home, const std::vector<AgentConfig>& agents);

}  // namespace lumora::ventaro

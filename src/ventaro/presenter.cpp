/*
 * Writes the user-facing messages for installing, searching and settings to one output stream.
 * Every styled fragment goes through paint, which uses the presenter's colour flag, and the skill
 * names, descriptions, versions and cursors that come from the catalogue pass through
 * term::Printable before printing. Steps that come before a wait or a prompt flush the stream so
 * their line shows first. PrintDryRunPlan stands apart: it writes an uncoloured plan to a stream
 * the caller gives.
 */
#include "ventaro/presenter.hpp"

#include <ostream>

namespace lumora::ventaro {
namespace {

using term::Style;

// Names joined with ", " in list order: agents "A" and "B" give "A, B", and an empty list gives
// "".
std::string joinDisplayNames(const std::vector<AgentConfig>& agents) {
  std::string names;
  for (const AgentConfig& agent : agents) {
    if (!names.empty()) names += ", ";
    names += agent.display_name;
  }
  return names;
}

}  // namespace

// Each message picks its own style; the colour flag decides whether term::Paint applies it.
std::string Presenter::paint(Style style, std::string_view text) const {
  return term::Paint(style, text, color_);
}

void Presenter::InstallStarted(const std::string& slug) {
  out_ << paint(Style::kBold, "📦 Installing skill:") << " " << paint(Style::kCyan, slug) << "\n";
}

void Presenter::SkillChosen(const SkillDetail& detail, const std::string& version) {
  // The version is printed after a literal "v", so "1.2" shows as "v1.2".
  out_ << paint(Style::kBold, "▸") << " "
       << paint(Style::kBold, term::Printable(detail.skill.display_name)) << " v"
       << paint(Style::kGreen, term::Printable(version)) << "\n";
  out_ << "  " << term::Printable(detail.skill.description) << "\n\n";
}

void Presenter::Downloading() {
  out_ << paint(Style::kBold, "⬇ Downloading...") << "\n";
  // Flushed so the line appears before the download wait.
  out_.flush();
}

void Presenter::Downloaded(const std::string& sha256, const std::vector<AgentConfig>& agents) {
  out_ << "  " << paint(Style::kGrey, "SHA256: " + sha256) << "\n";
  // The agent line is printed only when at least one agent was detected.
  if (!agents.empty()) {
    out_ << "  " << paint(Style::kGrey, "Detected agents:") << " "
         << paint(Style::kCyan, joinDisplayNames(agents)) << "\n";
  }
}

void Presenter::AskOverwrite(const std::string& slug) {
  out_ << "Skill " << paint(Style::kCyan, slug) << " already exists. Overwrite? [y/N] ";
  // The prompt has no newline, so it must be flushed to show before the answer is read.
  out_.flush();
}

void Presenter::InstallCancelled() {
  out_ << paint(Style::kYellow, "Installation cancelled.") << "\n";
}

void Presenter::Extracting() {
  out_ << paint(Style::kBold, "📂 Extracting to global repository...") << "\n";
  out_.flush();
}

void Presenter::Installed(const InstallReport& report) {
  out_ << paint(Style::kBold, "🔗 Creating symlinks...") << "\n";
  int linked = 0;
  for (const LinkOutcome& link : report.links) {
    // A directory error is reported ahead of a link error, and only an outcome with neither counts
    // as linked.
    if (!link.directory_error.empty()) {
      out_ << "  " << paint(Style::kYellow, "⚠") << " Failed to create directory for " << link.agent
           << ": " << link.directory_error << "\n";
    } else if (!link.link_error.empty()) {
      out_ << "  " << paint(Style::kYellow, "⚠") << " Failed to link to " << link.agent << ": "
           << link.link_error << "\n";
    } else {
      out_ << "  " << paint(Style::kGreen, "✓") << " " << paint(Style::kCyan, link.agent) << " -> "
           << paint(Style::kGrey, link.link) << "\n";
      ++linked;
    }
  }
  out_ << "\n";
  out_ << paint(Style::kBoldGreen, "✅ Installation complete!") << "\n";
  out_ << "  " << paint(Style::kGrey, "Global repository:") << " "
       << paint(Style::kCyan, report.entry) << "\n";
  // For example, three outcomes with one link error give two ✓ lines and "Linked to 2 agent(s)";
  // the Symlinks line is left out when none succeeded.
  if (linked > 0) {
    out_ << "  " << paint(Style::kGrey, "Symlinks:") << " Linked to " << linked << " agent(s)\n";
  }
  out_ << "\n";
  out_ << paint(Style::kBold, "Usage:") << "\n";
  out_ << "  The skill is now available in all your agent sessions.\n";
  out_ << "  Restart your agent if needed to load the new skill.\n";
  out_.flush();
}

void Presenter::SearchStarted(const std::string& query, const std::string& category) {
  // An empty query is shown as "all"; the query and category are printed as typed, without
  // Printable.
  const std::string label = query.empty() ? "all" : query;
  if (!category.empty()) {
    out_ << "🔍 Searching for \"" << label << "\" in category \"" << category << "\"\n\n";
  } else {
    out_ << "🔍 Searching for \"" << label << "\"\n\n";
  }
  out_.flush();
}

void Presenter::SearchPage(const SearchResult& page) {
  // Returns early, so an empty page never prints the cursor hint.
  if (page.Results.empty()) {
    out_ << "No skills found.\n";
    out_.flush();
    return;
  }
  out_ << "Found " << page.Results.size() << " result(s)\n\n";
  for (const SearchItem& item : page.Results) {
    out_ << paint(Style::kCyan, term::Printable(item.display_name)) << "\n";
    out_ << "  " << term::Printable(item.description) << "\n";
    out_ << "  " << paint(Style::kGrey, "slug:") << " • "
         << paint(Style::kYellow, term::Printable(item.slug)) << "\n\n";
  }
  // The hint shows the cursor to pass back for the next page.
  if (!page.next_cursor.empty()) {
    out_ << "To view more results, use: --cursor " << term::Printable(page.next_cursor) << "\n";
  }
  out_.flush();
}

void Presenter::SettingsUpdated(const std::string& url) {
  out_ << paint(Style::kGreen, "✓") << " API URL updated to: " << paint(Style::kCyan, url) << "\n";
  out_.flush();
}

void Presenter::SettingsShown(const Config& settings, const std::string& path) {
  out_ << paint(Style::kBold, "Current Configuration:") << "\n";
  // Only the URL and the file path are shown; the install directory and token in the record are
  // not printed.
  out_ << "  " << paint(Style::kGrey, "API URL:") << " "
       << paint(Style::kCyan, term::Printable(settings.api_base_url)) << "\n";
  out_ << "  " << paint(Style::kGrey, "Config file:") << " " << paint(Style::kCyan, path) << "\n";
  out_.flush();
}

void PrintDryRunPlan(std::ostream& err, const std::string& slug, const std::string& version,
                     const std::string& home, const std::vector<AgentConfig>& agents) {
  err << "[dry-run] Would install skill: " << slug << "\n";
  // An empty version is shown as "latest", which matches DownloadSkill leaving out the version
  // parameter.
  err << "[dry-run]   Version: " << (version.empty() ? "latest" : version) << "\n";
  // The target is built by plain concatenation, so home "/h" and slug "s" give
  // "/h/.agents/skills/s".
  err << "[dry-run]   Target: " << home << "/.agents/skills/" << slug << "\n";
  if (!agents.empty()) {
    err << "[dry-run]   Detected agents: " << joinDisplayNames(agents) << "\n";
    err << "[dry-run]   Would create symlinks to " << agents.size() << " agent(s)\n";
  }
  err << "[dry-run] No changes made. Remove --dry-run to install.\n";
  err.flush();
}

}  // namespace lumora::ventaro

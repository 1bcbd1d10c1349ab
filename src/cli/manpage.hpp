#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

// Manual pages (roff, section 1) written from the command tree, so that they
// say what --help says.
namespace lumora::cli {

// One line of the ENVIRONMENT or FILES section.
struct ReferenceRow {
  std::string name;
  std::string meaning;
  // The commands it concerns, as paths below the root ("run", "skills add"; a
  // group stands for all its commands). Empty: every command.
  std::vector<std::string> commands;
};

// What the pages carry besides the commands' own texts.
struct ManPageCommon {
  std::string source;  // the footer's source field, e.g. "lumora v1.2.3"
  // The root's page lists every row; a command's page only the rows that
  // concern it (for a group: any of its commands).
  std::vector<ReferenceRow> environment;
  std::vector<ReferenceRow> files;
  // The root's page only: exit status, meaning.
  std::vector<std::pair<std::string, std::string>> exit_statuses;
  // Examples by command path below the root, for the pages of commands whose
  // help has none. A page with neither has no EXAMPLES section.
  std::vector<std::pair<std::string, std::string>> examples;
};

// The page's name: the command path joined with dashes ("lumora-auth-login").
std::string ManPageName(const Command& command);

// The page of `command`: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXAMPLES,
// ENVIRONMENT, FILES, EXIT STATUS and HELP TOPICS (the root's page), and SEE
// ALSO (the root's page, the parent's, the siblings' and the children's).
std::string ManPage(Command& command, const ManPageCommon& common);

// The commands that get a page: the root and every available command below it.
std::vector<Command*> ManPageCommands(Command& root);

}  // namespace lumora::cli

#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

// Manual pages (roff, section 1) written from the command tree, so that they
// say what --help says.
namespace lumora::cli {

// What every page carries besides the command's own texts.
struct ManPageCommon {
  std::string source;  // the footer's source field, e.g. "lumora v1.2.3"
  std::vector<std::pair<std::string, std::string>> environment;  // variable, meaning
  std::vector<std::pair<std::string, std::string>> files;        // path, meaning
};

// The page's name: the command path joined with dashes ("lumora-auth-login").
std::string ManPageName(const Command& command);

// The page of `command`: NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXAMPLES,
// ENVIRONMENT, FILES and SEE ALSO.
std::string ManPage(Command& command, const ManPageCommon& common);

// The commands that get a page: the root and every available command below it.
std::vector<Command*> ManPageCommands(Command& root);

}  // namespace lumora::cli

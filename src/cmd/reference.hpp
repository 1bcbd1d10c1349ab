#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"
#include "cli/manpage.hpp"

// What the program reads from its environment and what it leaves on disk:
// shown by `lumora help environment` and, each row on the pages of the
// commands it concerns, in the manual pages.
namespace lumora::cmd {

using ReferenceRows = std::vector<cli::ReferenceRow>;

// Every environment variable the program or a library it loads reads, with
// its meaning on one line and the commands that read it.
const ReferenceRows& EnvironmentVariables();

// The files and stored items the program writes, and the commands that do.
const ReferenceRows& FilesWritten();

// The program's exit statuses and what each means.
const std::vector<std::pair<std::string, std::string>>& ExitStatuses();

// The manual pages' examples of commands whose help shows none, by command
// path below the root.
const std::vector<std::pair<std::string, std::string>>& ManPageExamples();

// The help topic `environment`: `lumora help environment`.
std::unique_ptr<cli::Command> NewEnvironmentTopic();

// The help topic `formatting`: `lumora help formatting`, the JSON output
// and --jq.
std::unique_ptr<cli::Command> NewFormattingTopic();

// The hidden `__manpages <directory>` command, run at build time, which
// writes one manual page per command into the directory.
std::unique_ptr<cli::Command> NewManPagesCommand();

}  // namespace lumora::cmd

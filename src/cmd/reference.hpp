#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.hpp"

// What the program reads from its environment and what it leaves on disk:
// shown by `lumora help environment` and in every manual page.
namespace lumora::cmd {

using ReferenceRows = std::vector<std::pair<std::string, std::string>>;

// Every environment variable the program or a library it loads reads, with
// its meaning on one line.
const ReferenceRows& EnvironmentVariables();

// The files and stored items the program writes.
const ReferenceRows& FilesWritten();

// The help topic `environment`: `lumora help environment`.
std::unique_ptr<cli::Command> NewEnvironmentTopic();

// The hidden `__manpages <directory>` command, run at build time, which
// writes one manual page per command into the directory.
std::unique_ptr<cli::Command> NewManPagesCommand();

}  // namespace lumora::cmd

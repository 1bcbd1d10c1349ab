#include <ostream>

#include "buildinfo/buildinfo.hpp"
#include "cmd/commands.hpp"

namespace lumora::cmd {

std::unique_ptr<cli::Command> NewVersionCommand() {
  auto version = std::make_unique<cli::Command>("version", "Show CLI version");
  version->SetHandler([](cli::Command& command, const std::vector<std::string>&) -> Status {
    command.Out() << buildinfo::Version() << "\n";
    return {};
  });
  return version;
}

}  // namespace lumora::cmd

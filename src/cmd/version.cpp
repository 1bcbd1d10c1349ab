#include <ostream>

#include "buildinfo/buildinfo.hpp"
#include "cmd/commands.hpp"

namespace lumora::cmd {

std::unique_ptr<cli::Command> NewVersionCommand(Context& context) {
  auto version = std::make_unique<cli::Command>("version", "Show CLI version");
  version->SetHandler([&context](cli::Command&, const std::vector<std::string>&) -> Status {
    context.out << buildinfo::Version() << "\n";
    return {};
  });
  return version;
}

}  // namespace lumora::cmd

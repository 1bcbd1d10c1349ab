#include <ostream>

#include "buildinfo/buildinfo.hpp"
#include "cmd/commands.hpp"

namespace lumora::cmd {

void DeclareVersionCommand(cli::Command& version, Context& context) {
  version.SetHandler([&context](cli::Command&, const std::vector<std::string>&) -> Status {
    context.out << buildinfo::Version() << "\n";
    return {};
  });
  // The version is printed whatever the network settings say.
  version.SetPersistentPreRun([] {});
}

}  // namespace lumora::cmd

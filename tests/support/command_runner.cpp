/*
 * Runs the command tree in this process with string streams in place of the terminal, and turns a
 * failed run's error output back into a Status.
 */
#include "support/command_runner.hpp"

#include <sstream>

#include "cmd/root.hpp"
#include "config/token_store.hpp"

namespace lumora::testing {

CommandOutput RunCommand(const std::vector<std::string>& args, const env::Environment& environment,
                         timing::Clock& clock, const std::string& input, bool color) {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in(input);
  // The store is handed the err stream, so anything it prints lands in the captured error output.
  config::FileStore credentials(environment.Get("HOME"), err);
  cmd::Context context{out, err, in, environment, clock, credentials};
  context.color = color;
  CommandOutput result;
  result.status = cmd::Execute(args, context);
  result.out = out.str();
  result.err = err.str();
  return result;
}

Status ErrorOf(const CommandOutput& output) {
  if (output.status == 0) return {};
  std::string text = output.err;
  if (text.starts_with("Error: ")) text.erase(0, 7);
  // "Error: " (7 characters) is dropped, and everything from the first "\nUsage:" on is cut. For
  // example, "Error: bad flag\nUsage: ..." becomes "bad flag".
  if (const auto usage = text.find("\nUsage:"); usage != std::string::npos) text.erase(usage);
  return Fail(std::move(text));
}

CommandOutput RunCommand(const std::vector<std::string>& args, const env::Environment& environment,
                         const std::string& input, bool color) {
  return RunCommand(args, environment, timing::SystemClock(), input, color);
}

}  // namespace lumora::testing

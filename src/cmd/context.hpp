#pragma once

#include <iosfwd>
#include <string>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/result.hpp"

namespace lumora::config {
class TokenStore;
}

// What every command handler works with. The program builds one per process;
// tests build their own with string streams, a chosen environment and a
// temporary credential file, and run handlers in-process.
namespace lumora::cmd {

struct Context {
  std::ostream& out;
  std::ostream& err;
  std::istream& in;
  env::Environment env;  // read once, when the context is made
  timing::Clock& clock;
  config::TokenStore& credentials;
  bool color = false;    // style the output (a terminal, no NO_COLOR, TERM not dumb)
  bool dry_run = false;  // the root's persistent --dry-run, set by the parser
  // A question may be asked: standard input is a terminal and
  // LUMORA_PROMPT_DISABLED does not forbid it.
  bool prompts = false;
};

// Whether LUMORA_PROMPT_DISABLED in `environment` forbids questions and
// interactive modes: any value but empty and "0".
bool PromptsDisabled(const env::Environment& environment);

// Writes "warning: polling failed: <cause> (retrying)" on the error stream
// when a poll fails for another reason than the poll before it.
class PollWarnings {
 public:
  explicit PollWarnings(std::ostream& err) : err_(err) {}
  void operator()(const Error* failure);

 private:
  std::ostream& err_;
  std::string last_cause_;
};

}  // namespace lumora::cmd

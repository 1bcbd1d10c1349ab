#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "platform/stream.hpp"

namespace lumora::config {
struct Config;
class TokenStore;
}  // namespace lumora::config

// What every command handler works with. The program builds one per process;
// tests build their own with string streams, a chosen environment and a
// temporary credential file, and run handlers in-process.
//
// Nothing below cmd/ reads the process environment: handlers take what a
// library needs (base URLs, HOME, the managed runtime's variables) from `env`
// and hand it down, together with the session.
namespace lumora::cmd {

struct Context {
  stream::Out out;
  stream::Out err;
  stream::In in;
  env::Environment env;  // the process environment, or the one a test hands in
  timing::Clock& clock;
  config::TokenStore& credentials;  // its warnings go to `err`
  bool color = false;               // style the output (a terminal, no NO_COLOR, TERM not dumb)
  bool dry_run = false;             // the root's persistent --dry-run, set by the parser
  // Set by a handler that succeeded in running but reports an outcome other
  // than success (1: some work failed, 130: interrupted) after printing it.
  int exit_status = 0;
  // A question may be asked: standard input is a terminal and
  // LUMORA_PROMPT_DISABLED does not forbid it.
  bool prompts = false;

  // The HTTP session every request of the run goes through, made from `env`
  // on first use (the request trace on `err`), so that a command that sends
  // nothing never pays for it.
  http::Session& Session();

  // The HOME variable; empty when unset.
  std::string Home() const { return env.Get("HOME"); }

  std::unique_ptr<http::Session> session_{};  // made by Session()
};

// Whether LUMORA_PROMPT_DISABLED in `environment` forbids questions and
// interactive modes: any value but empty and "0".
bool PromptsDisabled(const env::Environment& environment);

// The stored credentials with the managed-runtime override of `context.env`;
// a dry run leaves every store as it is.
Result<config::Config> LoadCredentials(Context& context);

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

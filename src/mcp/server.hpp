#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "money/decimal.hpp"
#include "platform/clock.hpp"
#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// `lumora mcp`: the program's paid work offered as tools to an agent, over
// standard input and output. Many calls are in flight at once on the one
// thread and session: the waits are timers, the requests transfers, and
// standard input is one more source in the session's wait.
namespace lumora::mcp {

struct ServerOptions {
  std::string version;  // the program's, shown as the server's
  // generate and generate_image are refused once this many tasks were
  // created by this server; negative: no limit.
  std::int64_t max_tasks = -1;
  // Set: generate and generate_image are refused when what this server's
  // tasks cost, plus what its running tasks and the new one are expected to
  // cost (the highest cost seen for each model), would pass it. A model whose
  // cost is not known runs one task at a time.
  std::optional<money::Decimal> max_cost;
  // How often a running task is looked at while waited for.
  std::chrono::milliseconds poll_interval{1000};
  // The longest gap between two progress notifications of one wait.
  std::chrono::milliseconds progress_interval{4000};
};

// What the server needs from the front end that starts it.
struct ServerDeps {
  // The session and the diagnostics stream (never standard output), asked
  // for when first needed.
  std::function<http::Session&()> session;
  const env::Environment& environment;
  timing::Clock& clock;
  std::function<std::ostream&()> err;
  // The API key, found as the commands find it; fails with the error they print.
  std::function<Result<std::string>()> api_key;
  // The words an error is shown with (message and hint, credentials masked).
  std::function<std::string(const Error&)> present;
};

class Server {
 public:
  Server(ServerDeps deps, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves messages read from `in_fd` and writes answers to `out_fd` until
  // the end of the input or SIGINT/SIGTERM. Waits in progress are dropped;
  // the tasks they waited for stay in the journal.
  Status Serve(int in_fd, int out_fd);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::mcp

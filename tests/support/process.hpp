#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

// Running programs as child processes, for black-box command tests.
//
//   lumora::testing::CommandEnv env;             // temp HOME, PATH=/usr/bin:/bin
//   env.vars["LUMORA_BASE_URL"] = server.url();  // add what the test needs
//   auto result = env.Run({"auth", "status"});   // runs build/lumora auth status
//   EXPECT_EQ(result.exit_status, 0);
//   EXPECT_EQ(result.out, "...");
namespace lumora::testing {

// What to run and how.
struct ProcessSpec {
  // argv[0] is the program: a path, or a name looked up in env's PATH.
  std::vector<std::string> argv;
  // The child's whole environment; nothing is inherited from the test.
  std::map<std::string, std::string> env;
  // Written to the child's standard input, which is then closed. Without it
  // standard input is /dev/null (reads end-of-file at once).
  std::optional<std::string> stdin_text;
  // The child's working directory; empty keeps the test's.
  std::filesystem::path working_dir;
  // After this the child (and its process group) is killed with SIGKILL.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Called with the child's process ID once it has been started, so that a
  // test on another thread can send it signals.
  std::function<void(pid_t)> on_start;
};

// How a child ended and what it wrote.
struct ProcessResult {
  int exit_status = -1;  // the exit code, or -1 when killed by a signal
  int signal = 0;        // the terminating signal, 0 when it exited
  bool timed_out = false;
  std::string out;      // everything written to standard output
  std::string err;      // everything written to standard error
  long max_rss_kb = 0;  // the child's peak resident memory
};

// Runs the child to completion (or until the time-out) and collects its
// output. A child that cannot be started ends with exit status 127 and the
// reason on `err`.
ProcessResult RunProcess(const ProcessSpec& spec);

// A sandbox for running build/lumora: a temporary HOME (removed afterwards)
// and a minimal environment of HOME and PATH=/usr/bin:/bin. No
// DBUS_SESSION_BUS_ADDRESS or other variable of the test's own environment
// leaks in. Tests add what they need to `vars` before running.
class CommandEnv {
 public:
  CommandEnv();

  const std::filesystem::path& home() const { return home_.path(); }

  // The child's environment; starts as {HOME, PATH}.
  std::map<std::string, std::string> vars;
  // Working directory of the child; starts as home().
  std::filesystem::path working_dir;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};

  // The spec for build/lumora with these arguments.
  ProcessSpec Spec(std::vector<std::string> args) const;
  // Runs build/lumora with the arguments and standard input at end-of-file.
  ProcessResult Run(std::vector<std::string> args) const;
  // Runs build/lumora with the arguments and the text on standard input.
  ProcessResult Run(std::vector<std::string> args, std::string stdin_text) const;

 private:
  TempDir home_;
};

}  // namespace lumora::testing

#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace lumora::testing {

// How a finished child process ended and what it wrote.
struct ProcessResult {
  int exit_code = -1;  // -1 when it was killed by a signal or timed out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs `argv` (argv[0] looked up on PATH when it has no slash) with exactly the
// environment `env` ("NAME=value" items), feeding `input` on standard input,
// and waits for it, killing it after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(120));

// True when no live process has this ID (it is gone or a zombie).
bool ProcessGone(pid_t pid);

}  // namespace lumora::testing

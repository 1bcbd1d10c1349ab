#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumora::testing {

// build/lumora-emulator running as a child of the test on a port of its own
// choosing, with a private state directory. Stopped when the object goes.
class EmulatorProcess {
 public:
  // Starts it with --port 0 --quiet, the private state directory and `flags`,
  // and waits for its address line. Throws when it does not start.
  explicit EmulatorProcess(const std::vector<std::string>& flags = {});
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& address() const { return address_; }
  int port() const;
  pid_t pid() const { return pid_; }
  const std::filesystem::path& state_dir() const { return state_.path(); }
  // What the emulator printed on standard output after the address line, up
  // to now.
  std::string MoreOutput();

  // Sends SIGTERM and waits; returns the exit status (-1 when killed).
  int Stop();

 private:
  TempDir state_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string address_;
  std::string pending_;
};

// The emulator binary in the build tree.
std::string EmulatorBinary();

// True when no live process has this ID (it is gone or a zombie).
bool ProcessGone(pid_t pid);

}  // namespace lumora::testing

#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace lumora::testing {

// What a helper program printed and how it ended.
struct ToolResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// How often `part` occurs in `text`.
std::size_t CountOccurrences(const std::string& text, const std::string& part);

// A private D-Bus session bus with a real gnome-keyring-daemon serving the
// Secret Service on it, both with their own HOME and XDG_RUNTIME_DIR. Both
// daemons are stopped by PID when the object goes away.
class SecretServiceFixture {
 public:
  SecretServiceFixture() = default;
  ~SecretServiceFixture();
  SecretServiceFixture(const SecretServiceFixture&) = delete;
  SecretServiceFixture& operator=(const SecretServiceFixture&) = delete;

  // Starts the bus and the keyring (login collection created and unlocked)
  // and waits until the Secret Service answers; a missing program is a failure.
  ::testing::AssertionResult Start();

  // The address to put in DBUS_SESSION_BUS_ADDRESS.
  const std::string& BusAddress() const { return bus_address_; }

  // The variables a child process needs to reach this keyring.
  std::vector<std::pair<std::string, std::string>> Environment() const;

  // Stops the keyring daemon; the bus stays, without a Secret Service on it.
  void StopKeyring();

  enum class Daemon { Bus, Keyring };

  // Freezes and thaws one of the daemons, so that calls to it go unanswered.
  void Pause(Daemon daemon);
  void Resume(Daemon daemon);

  // Locks the login collection; unlocking it then needs a prompt that no
  // one can answer here.
  ::testing::AssertionResult LockLoginCollection();

  // Starts dbus-monitor on the bus, recording the messages that match `rule`.
  ::testing::AssertionResult StartMonitor(const std::string& rule);

  // What the monitor recorded, once `text` occurs `times` times in it or
  // five seconds passed.
  std::string MonitorOutput(const std::string& text, std::size_t times = 1) const;

  // Runs secret-tool against this keyring with `input` on its standard input.
  ToolResult SecretTool(const std::vector<std::string>& args, const std::string& input = "") const;

 private:
  std::vector<std::string> daemonEnvironment() const;
  ::testing::AssertionResult waitForSecretService();

  TempDir dir_;
  std::string bus_address_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
  pid_t monitor_pid_ = -1;
};

}  // namespace lumora::testing

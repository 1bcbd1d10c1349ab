/*
 * Starts the emulator binary as a child on a port it picks. The first line it prints on standard
 * output is read as its address, and the pipe is kept open so later output can be read too. Output
 * read past the address line is held in pending_, which MoreOutput extends. Stop ends the child
 * with SIGTERM, escalating to SIGKILL, and the destructor calls it.
 */
#include "support/emulator_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "support/paths.hpp"

extern char** environ;

namespace lumora::testing {

std::string EmulatorBinary() { return BuildDir() + "/lumora-emulator"; }

EmulatorProcess::EmulatorProcess(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {EmulatorBinary(), "--port",      "0",
                                   "--quiet",        "--state-dir", state_.str()};
  args.insert(args.end(), flags.begin(), flags.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // The child inherits this process's whole environment, unlike in RunProcess.
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed, so a dead child shows as end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start " + args[0]);
  }
  out_fd_ = out[0];

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 seconds in total for one full line; a timeout, a poll failure or end of file
  // ends the wait early.
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{out_fd_, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  const auto newline = pending_.find('\n');
  if (newline == std::string::npos) {
    Stop();
    throw std::runtime_error("the emulator printed no address");
  }
  address_ = pending_.substr(0, newline);
  pending_.erase(0, newline + 1);
}

EmulatorProcess::~EmulatorProcess() { Stop(); }

int EmulatorProcess::port() const { return std::stoi(address_.substr(address_.rfind(':') + 1)); }

std::string EmulatorProcess::MoreOutput() {
  for (;;) {
    pollfd p{out_fd_, POLLIN, 0};
    // Drains whatever is available, stopping once the pipe stays silent for 100 ms. It returns
    // everything buffered, not only the new part.
    if (out_fd_ < 0 || poll(&p, 1, 100) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  return pending_;
}

int EmulatorProcess::Stop() {
  // After the first call pid_ is -1, so a second call returns -1 without signalling anything.
  if (pid_ <= 0) return -1;
  // After SIGTERM the loop polls up to 100 times at 50 ms intervals, about five seconds, before
  // forcing SIGKILL and a blocking wait.
  kill(pid_, SIGTERM);
  int status = 0;
  // A hung emulator must not hang the suite.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    if (i == 99) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    usleep(50'000);
  }
  pid_ = -1;
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close_paren = line.rfind(')');
  return close_paren == std::string::npos || line.size() < close_paren + 3 ||
         line[close_paren + 2] == 'Z';
}

}  // namespace lumora::testing

#include "platform/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lumora::process {
namespace {

// The intermediate child reports through its exit status: 0 on success,
// otherwise the spawn's errno, or this marker when the child itself failed.
constexpr int kSetupFailed = 255;

}  // namespace

Status StartDetached(const std::string& program, const std::vector<std::string>& args) {
  // Everything the intermediate child needs is prepared here, before fork.
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    return Fail("cannot start " + program + ": cannot prepare the child");
  }
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // The program gets the three standard streams and nothing else: no socket
  // of an open connection, no pipe, no file a library opened without
  // close-on-exec.
  if (posix_spawn_file_actions_addclosefrom_np(&actions, 3) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return Fail("cannot start " + program + ": cannot prepare the child");
  }

  // Spawning from an intermediate child that exits at once hands the program
  // to init, which reaps it; this process waits only for the intermediate.
  const pid_t middle = fork();
  if (middle < 0) {
    const int err = errno;
    posix_spawn_file_actions_destroy(&actions);
    return Fail("cannot start " + program + ": " + std::strerror(err));
  }
  if (middle == 0) {
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    _exit(rc < kSetupFailed ? rc : kSetupFailed);
  }
  posix_spawn_file_actions_destroy(&actions);

  int wstatus = 0;
  pid_t waited;
  do {
    waited = waitpid(middle, &wstatus, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited < 0) {
    return Fail("cannot start " + program + ": " + std::strerror(errno));
  }
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) == kSetupFailed) {
    return Fail("cannot start " + program + ": the starter process failed");
  }
  if (const int err = WEXITSTATUS(wstatus); err != 0) {
    return Fail("cannot start " + program + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace lumora::process

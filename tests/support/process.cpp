/*
 * Runs a child program with an environment given in full, collects its standard output and error
 * through pipes, feeds standard input without blocking, and reports how the child ended.
 * RunProcess builds argv and envp before fork and starts the child in its own process group. A
 * close-on-exec pipe tells the parent whether execve failed. One poll loop then reaps the child,
 * drains its output, writes its input and enforces the time-out. CommandEnv supplies a temporary
 * HOME and a minimal PATH, and turns argument lists into ProcessSpecs for the lumora binary.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/paths.hpp"

namespace lumora::testing {
namespace {

using Clock = std::chrono::steady_clock;

// A file descriptor closed when the object goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Closes any descriptor already held before taking the new one. reset() with no argument only
  // closes, and the loop below uses that to mark a stream as finished, since -1 means closed.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends are close-on-exec, so in the child only what is dup2'ed onto 0 to 2 survives exec. The
// exec pipe's write end closing on a successful execve is what makes the parent's read return 0.
bool makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

// Looks a bare program name up in the PATH of the child's environment.
std::string resolveProgram(const std::string& program,
                           const std::map<std::string, std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  auto path = env.find("PATH");
  if (path == env.end()) return program;
  std::string_view dirs = path->second;
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty PATH entry means the current directory: with PATH ":/bin", dir is "" and "./prog"
    // is tried first.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  // When nothing is found, the bare name is returned and execve treats it as a path relative to
  // the child's working directory.
  return program;
}

}  // namespace

ProcessResult RunProcess(const ProcessSpec& spec) {
  ProcessResult result;
  // An empty argv is reported like a failed start: status 127 and the reason on err.
  if (spec.argv.empty()) {
    result.exit_status = 127;
    result.err = "RunProcess: empty argv";
    return result;
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are made.
  const std::string program = resolveProgram(spec.argv[0], spec.env);
  std::vector<char*> argv;
  for (const std::string& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : spec.env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into env_strings, which must stay alive and unchanged until the child calls
  // execve.
  for (std::string& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string working_dir = spec.working_dir.string();

  Fd in_read, in_write, out_read, out_write, err_read, err_write, exec_read, exec_write;
  if (!makePipe(out_read, out_write) || !makePipe(err_read, err_write) ||
      !makePipe(exec_read, exec_write) || (spec.stdin_text && !makePipe(in_read, in_write))) {
    result.exit_status = 127;
    result.err = std::string("RunProcess: pipe: ") + std::strerror(errno);
    return result;
  }
  if (!spec.stdin_text) {
    // Without stdin text, the child's standard input is /dev/null, dup2'ed below just like a pipe
    // end.
    in_read.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  // The parent must survive writing to a child that stopped reading.
  ::signal(SIGPIPE, SIG_IGN);

  pid_t pid = ::fork();
  if (pid < 0) {
    result.exit_status = 127;
    result.err = std::string("RunProcess: fork: ") + std::strerror(errno);
    return result;
  }
  // The child leads its own process group, so the time-out's kill(-pid) also reaches its
  // descendants. The parent makes the same setpgid call, so the group exists whichever process
  // runs first.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Ignored signals stay ignored across execve, so SIGPIPE is set back to default before exec.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, nullptr);
    ::dup2(in_read.get(), 0);
    ::dup2(out_write.get(), 1);
    ::dup2(err_write.get(), 2);
    // code carries errno from chdir or execve to the parent through the exec pipe. The parent's
    // status 127 comes from the _exit below.
    int code = 0;
    if (!working_dir.empty() && ::chdir(working_dir.c_str()) != 0) {
      code = errno;
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      code = errno;
    }
    // Tell the parent why the program could not start.
    [[maybe_unused]] ssize_t n = ::write(exec_write.get(), &code, sizeof code);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  if (spec.on_start) spec.on_start(pid);
  // The parent closes its copies of the child's pipe ends. Otherwise the output pipes would never
  // reach end-of-file, and the read of exec_read would block forever.
  in_read.reset();
  out_write.reset();
  err_write.reset();
  exec_write.reset();

  int exec_errno = 0;
  // Blocks until the child either execs, which closes the write end so read returns 0, or writes
  // its errno. A full int read means the start failed.
  if (::read(exec_read.get(), &exec_errno, sizeof exec_errno) == sizeof exec_errno) {
    result.err = "RunProcess: cannot start " + program + ": " + std::strerror(exec_errno);
  }
  exec_read.reset();

  const std::string stdin_text = spec.stdin_text.value_or("");
  std::size_t stdin_written = 0;
  // Empty stdin text closes the write end at once, so the child reads end-of-file from a pipe.
  if (spec.stdin_text && stdin_text.empty()) in_write.reset();
  // Non-blocking, so a full pipe gives EAGAIN instead of stalling the loop that must also drain
  // output.
  if (in_write.get() >= 0) ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);

  const auto deadline = Clock::now() + spec.timeout;
  int status = 0;
  bool reaped = false;
  Clock::time_point reaped_at{};
  char buffer[65536];
  while (true) {
    rusage usage{};
    // WNOHANG polls without blocking. The rusage filled in by wait4 gives the child's peak memory.
    if (!reaped && ::wait4(pid, &status, WNOHANG, &usage) == pid) {
      result.max_rss_kb = usage.ru_maxrss;
      reaped = true;
      reaped_at = Clock::now();
    }
    const bool outputs_open = out_read.get() >= 0 || err_read.get() >= 0;
    // After the child ended, a grandchild may still hold the pipes open: read
    // what is there for a short while, then stop.
    if (reaped && (!outputs_open || Clock::now() - reaped_at > std::chrono::milliseconds(500))) {
      break;
    }
    // On time-out, SIGKILL goes to the whole group and to the child by pid, and the child is
    // reaped right away. continue lets the 500 ms grace read any output still queued.
    if (!reaped && Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      reaped = true;
      reaped_at = Clock::now();
      result.timed_out = true;
      continue;
    }
    pollfd fds[3];
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    watch(out_read.get(), POLLIN);
    watch(err_read.get(), POLLIN);
    watch(in_write.get(), POLLOUT);
    // count 0 means every stream is closed but the child is not yet reaped, so the loop sleeps 10
    // ms and calls wait4 again.
    if (count == 0) {
      ::usleep(10000);
      continue;
    }
    // The 20 ms limit keeps wait4 and the deadline checked often. A poll that times out or is
    // interrupted just loops.
    if (::poll(fds, count, 20) <= 0) continue;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_write.get()) {
        ssize_t n = ::write(in_write.get(), stdin_text.data() + stdin_written,
                            stdin_text.size() - stdin_written);
        if (n > 0) stdin_written += static_cast<std::size_t>(n);
        // The write end is closed on any error other than EAGAIN, such as EPIPE after the child
        // closes its input, or once all the text is written, which gives the child end-of-file.
        if ((n < 0 && errno != EAGAIN) || stdin_written == stdin_text.size()) in_write.reset();
        continue;
      }
      // Any other ready descriptor is standard output or standard error. POLLHUP also lands here,
      // and read then returns 0.
      Fd& source = fds[i].fd == out_read.get() ? out_read : err_read;
      std::string& sink = fds[i].fd == out_read.get() ? result.out : result.err;
      ssize_t n = ::read(source.get(), buffer, sizeof buffer);
      if (n > 0) {
        sink.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        source.reset();
      }
    }
  }
  // After a time-out the status is the SIGKILL one, so exit_status is -1 and signal is set,
  // together with timed_out.
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = -1;
    result.signal = WTERMSIG(status);
  }
  return result;
}

// HOME is the temporary directory, which is also the starting working directory.
CommandEnv::CommandEnv() {
  vars["HOME"] = home_.str();
  vars["PATH"] = "/usr/bin:/bin";
  working_dir = home_.path();
}

// The spec gets its own copy of vars, working_dir and timeout, so later changes to this env do not
// affect it.
ProcessSpec CommandEnv::Spec(std::vector<std::string> args) const {
  ProcessSpec spec;
  spec.argv.push_back(LumoraBinary());
  for (std::string& arg : args) spec.argv.push_back(std::move(arg));
  spec.env = vars;
  spec.working_dir = working_dir;
  spec.timeout = timeout;
  return spec;
}

ProcessResult CommandEnv::Run(std::vector<std::string> args) const {
  return RunProcess(Spec(std::move(args)));
}

// stdin_text is set even when empty; RunProcess then gives immediate end-of-file through a closed
// pipe instead of /dev/null.
ProcessResult CommandEnv::Run(std::vector<std::string> args, std::string stdin_text) const {
  ProcessSpec spec = Spec(std::move(args));
  spec.stdin_text = std::move(stdin_text);
  return RunProcess(spec);
}

}  // namespace lumora::testing

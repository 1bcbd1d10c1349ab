/*
 * Brings up a private D-Bus session bus and a gnome-keyring-daemon on it inside a TempDir, and
 * gives tests ways to freeze, stop, lock, watch and query them. Start() must come first: it writes
 * a bus config, spawns dbus-daemon and reads the address it prints, spawns the keyring with its
 * password on standard input, then polls over D-Bus until the login collection is listed. Every
 * child gets daemonEnvironment(), which points HOME, the XDG directories and the bus address into
 * the temp directory. The PIDs kept in the object are what Pause, Resume, StopKeyring and the
 * destructor act on.
 */
#include "support/secret_service_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumora::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Written to the keyring's standard input under --unlock; the login collection is created and
// unlocked from it.
constexpr char kKeyringPassword[] = "lumora-test-keyring";
// The object path that waitForSecretService waits for and LockLoginCollection locks.
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

// Searches each PATH entry in order, treating an empty entry as the current directory and using
// /usr/bin:/bin when PATH is unset; returns the first executable match, or an empty string that
// callers report as not installed.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Builds the null-terminated char* array posix_spawn wants; the pointers point into `texts`, which
// must stay alive and unchanged while the result is used.
std::vector<char*> cStrings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// A child process with the given descriptors as its standard streams; -1
// means /dev/null. Returns -1 when it could not be started.
pid_t spawn(std::vector<std::string> argv, std::vector<std::string> env, int in_fd, int out_fd,
            int err_fd) {
  // Each standard stream is either dup2'ed from the given descriptor or opened on /dev/null,
  // read-only for stdin and write-only for the others; the callers' descriptors are O_CLOEXEC and
  // vanish at exec, while the dup2 copies survive.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int fds[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, fds[target], target);
    } else {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  auto args = cStrings(argv);
  auto envp = cStrings(env);
  pid_t pid = -1;
  // posix_spawn takes a path, not a name, so argv[0] must be the full path from findProgram; envp
  // replaces the environment rather than adding to it.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Escalates step by step: SIGTERM, then up to 3 s of 10 ms WNOHANG polls, then SIGKILL and a
// blocking waitpid, so the child is reaped on return instead of left as a zombie.
void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGCONT);  // a frozen process would never see the SIGTERM
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + milliseconds(3000);
  while (Clock::now() < deadline) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Reads from `fd` until a newline, end of file or the deadline.
std::string readLine(int fd, Clock::time_point deadline) {
  std::string line;
  char c;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    // Each poll waits only for the time left, at least 1 ms so that a remainder below a
    // millisecond does not turn into a zero-timeout spin; reading one byte at a time consumes
    // nothing past the newline, which is not kept.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
    if (::read(fd, &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  return line;
}

// Returns what the file holds right now, or an empty string when it cannot be opened; used for
// logs that a child may still be writing.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

// Stops the monitor and the keyring before the bus they use; a PID of -1 is skipped. The body runs
// before dir_ is destroyed, so the children are gone before their home and logs are removed.
SecretServiceFixture::~SecretServiceFixture() {
  stopProcess(monitor_pid_);
  stopProcess(keyring_pid_);
  stopProcess(bus_pid_);
}

std::vector<std::pair<std::string, std::string>> SecretServiceFixture::Environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}};
}

// A complete environment rather than an addition to this process's: only PATH is carried over, so
// children see the private HOME, XDG paths and bus, and LC_ALL=C gives untranslated messages for
// the failure texts.
std::vector<std::string> SecretServiceFixture::daemonEnvironment() const {
  const std::string home = dir_.str() + "/home";
  const char* path = std::getenv("PATH");
  return {
      "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
      "HOME=" + home,
      "XDG_RUNTIME_DIR=" + dir_.str() + "/run",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
      "LC_ALL=C",
  };
}

::testing::AssertionResult SecretServiceFixture::Start() {
  const std::string dbus_daemon = findProgram("dbus-daemon");
  const std::string keyring_daemon = findProgram("gnome-keyring-daemon");
  if (dbus_daemon.empty()) {
    return ::testing::AssertionFailure() << "dbus-daemon is not installed (package dbus-daemon)";
  }
  if (keyring_daemon.empty()) {
    return ::testing::AssertionFailure()
           << "gnome-keyring-daemon is not installed (package gnome-keyring)";
  }
  // home and run are created with mode 0700; the results of mkdir are not checked.
  const std::string base = dir_.str();
  ::mkdir((base + "/home").c_str(), 0700);
  ::mkdir((base + "/run").c_str(), 0700);

  const std::string config = base + "/session.conf";
  // The bus listens on a socket file inside the temp directory, and its default policy allows any
  // destination, any name owner and eavesdropping.
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << base << R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

  // --print-address writes the address as one line into the pipe; the parent closes its copy of
  // the write end right after spawning, so readLine gets end of file if the daemon dies without
  // printing.
  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  const int bus_log = ::open((base + "/dbus.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  bus_pid_ = spawn({dbus_daemon, "--config-file=" + config, "--nofork", "--print-address"},
                   daemonEnvironment(), -1, address_pipe[1], bus_log);
  ::close(address_pipe[1]);
  if (bus_pid_ < 0) {
    ::close(address_pipe[0]);
    ::close(bus_log);
    return ::testing::AssertionFailure() << "cannot start " << dbus_daemon;
  }
  // Waits up to 10 s for that line; an empty result means no address arrived, and the daemon's
  // stderr log is shown instead.
  bus_address_ = readLine(address_pipe[0], Clock::now() + milliseconds(10000));
  ::close(address_pipe[0]);
  ::close(bus_log);
  if (bus_address_.empty()) {
    return ::testing::AssertionFailure()
           << "dbus-daemon printed no address: " << readFile(base + "/dbus.log");
  }

  // The password reaches the keyring through a pipe on its standard input; closing the write end
  // after the single write marks the end of that input.
  int password_pipe[2];
  if (::pipe2(password_pipe, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  const int keyring_log =
      ::open((base + "/keyring.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // --foreground keeps the daemon as the direct child whose PID is stored here, so waitpid and
  // stopProcess reach it.
  keyring_pid_ = spawn({keyring_daemon, "--foreground", "--unlock", "--components=secrets"},
                       daemonEnvironment(), password_pipe[0], keyring_log, keyring_log);
  ::close(password_pipe[0]);
  ::close(keyring_log);
  if (keyring_pid_ < 0) {
    ::close(password_pipe[1]);
    return ::testing::AssertionFailure() << "cannot start " << keyring_daemon;
  }
  const std::string password = kKeyringPassword;
  const bool written = ::write(password_pipe[1], password.data(), password.size()) ==
                       static_cast<ssize_t>(password.size());
  ::close(password_pipe[1]);
  if (!written) return ::testing::AssertionFailure() << "cannot hand the keyring its password";
  return waitForSecretService();
}

// Ready means the login collection is listed: gnome-keyring creates and
// unlocks it from the password shortly after taking its bus name.
::testing::AssertionResult SecretServiceFixture::waitForSecretService() {
  // Polls for up to 15 s with a fresh connection each round. A keyring that has exited is reaped
  // here and its PID cleared, so later stops skip it; D-Bus errors seen while the service is not
  // up yet are kept only to explain a timeout.
  const auto deadline = Clock::now() + milliseconds(15000);
  std::string last_error;
  while (Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(keyring_pid_, &status, WNOHANG) == keyring_pid_) {
      keyring_pid_ = -1;
      return ::testing::AssertionFailure()
             << "gnome-keyring-daemon exited: " << readFile(dir_.str() + "/keyring.log");
    }
    try {
      auto connection = sdbus::createSessionBusConnectionWithAddress(bus_address_);
      // Bounds each call to 2 s, so a daemon that does not answer costs rounds but cannot hold the
      // loop far past its deadline.
      connection->setMethodCallTimeout(milliseconds(2000));
      auto service =
          sdbus::createProxy(*connection, "org.freedesktop.secrets", "/org/freedesktop/secrets");
      const auto listed =
          service->getProperty("Collections").onInterface("org.freedesktop.Secret.Service");
      const auto collections = listed.get<std::vector<sdbus::ObjectPath>>();
      if (std::find(collections.begin(), collections.end(), kLoginCollection) !=
          collections.end()) {
        return ::testing::AssertionSuccess();
      }
      last_error = "no login collection yet";
    } catch (const sdbus::Error& e) {
      last_error = e.getName() + ": " + e.getMessage();
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return ::testing::AssertionFailure()
         << "the Secret Service did not come up: " << last_error << "\n"
         << readFile(dir_.str() + "/keyring.log");
}

::testing::AssertionResult SecretServiceFixture::LockLoginCollection() {
  // Calls the Service's Lock method with the login collection alone; the reply lists the objects
  // locked at once plus a prompt path, and success requires exactly one object locked without a
  // prompt.
  try {
    auto connection = sdbus::createSessionBusConnectionWithAddress(bus_address_);
    connection->setMethodCallTimeout(milliseconds(5000));
    auto service =
        sdbus::createProxy(*connection, "org.freedesktop.secrets", "/org/freedesktop/secrets");
    std::vector<sdbus::ObjectPath> locked;
    sdbus::ObjectPath prompt;
    service->callMethod("Lock")
        .onInterface("org.freedesktop.Secret.Service")
        .withArguments(std::vector<sdbus::ObjectPath>{sdbus::ObjectPath(kLoginCollection)})
        .storeResultsTo(locked, prompt);
    if (locked.size() != 1) return ::testing::AssertionFailure() << "login collection not locked";
    return ::testing::AssertionSuccess();
  } catch (const sdbus::Error& e) {
    return ::testing::AssertionFailure() << e.getName() << ": " << e.getMessage();
  }
}

::testing::AssertionResult SecretServiceFixture::StartMonitor(const std::string& rule) {
  // dbus-monitor joins the private bus through --address; its output goes to monitor.log,
  // truncated first so that lines from an earlier monitor do not count.
  const std::string program = findProgram("dbus-monitor");
  if (program.empty()) {
    return ::testing::AssertionFailure() << "dbus-monitor is not installed (package dbus-bin)";
  }
  const std::string log = dir_.str() + "/monitor.log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  monitor_pid_ = spawn({program, "--address", bus_address_, rule}, daemonEnvironment(), -1, fd, fd);
  ::close(fd);
  // Readiness is judged from the log: MonitorOutput waits up to 5 s for NameLost to appear in it.
  if (monitor_pid_ < 0) return ::testing::AssertionFailure() << "cannot start dbus-monitor";
  // dbus-monitor gives up its bus name when it turns into a monitor.
  if (MonitorOutput("member=NameLost").find("member=NameLost") == std::string::npos) {
    return ::testing::AssertionFailure() << "dbus-monitor did not start: " << readFile(log);
  }
  return ::testing::AssertionSuccess();
}

// Counts overlapping matches, since each search restarts one character after the last hit: "aa"
// occurs twice in "aaa". An empty part counts text.size() + 1 times.
std::size_t CountOccurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Rereads the whole log every 10 ms and returns the last read whether or not `times` was reached,
// so callers check the content themselves; times = 0 returns the first read at once.
std::string SecretServiceFixture::MonitorOutput(const std::string& text, std::size_t times) const {
  const auto deadline = Clock::now() + milliseconds(5000);
  std::string out = readFile(dir_.str() + "/monitor.log");
  while (CountOccurrences(out, text) < times && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
    out = readFile(dir_.str() + "/monitor.log");
  }
  return out;
}

// Clearing the PID makes the destructor and a later Pause or Resume of the keyring skip it.
void SecretServiceFixture::StopKeyring() {
  stopProcess(keyring_pid_);
  keyring_pid_ = -1;
}

// SIGSTOP cannot be caught, so the daemon freezes with its sockets open and calls to it hang until
// Resume, or until stopProcess sends SIGCONT.
void SecretServiceFixture::Pause(Daemon daemon) {
  const pid_t pid = daemon == Daemon::Bus ? bus_pid_ : keyring_pid_;
  if (pid > 0) ::kill(pid, SIGSTOP);
}

void SecretServiceFixture::Resume(Daemon daemon) {
  const pid_t pid = daemon == Daemon::Bus ? bus_pid_ : keyring_pid_;
  if (pid > 0) ::kill(pid, SIGCONT);
}

// Runs secret-tool on three pipes, writes `input` in one call and closes stdin, then drains stdout
// and stderr together with poll, so the child cannot block on a full pipe; after 20 s with a
// stream still open it is killed.
ToolResult SecretServiceFixture::SecretTool(const std::vector<std::string>& args,
                                            const std::string& input) const {
  ToolResult result;
  const std::string program = findProgram("secret-tool");
  if (program.empty()) {
    result.err = "secret-tool is not installed (package libsecret-tools)";
    return result;
  }
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, daemonEnvironment(), in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Input is written only when the child started; closing in[1] afterwards is what gives
  // secret-tool end of file on its standard input.
  if (pid > 0 && !input.empty()) {
    if (::write(in[1], input.data(), input.size()) < 0) result.err = "cannot write input; ";
  }
  ::close(in[1]);

  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Without a child there is nothing to read and the loop is skipped; otherwise each stream counts
  // as open until a read returns 0 or fails.
  int open_streams = pid > 0 ? 2 : 0;
  const auto deadline = Clock::now() + milliseconds(20000);
  while (open_streams > 0 && Clock::now() < deadline) {
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        // poll ignores entries with a negative fd, so a finished stream stops being reported.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  // The message is appended to any earlier one, and the read ends are already closed on this path.
  if (pid < 0) {
    result.err += "cannot start secret-tool";
    return result;
  }
  // A stream still open at the deadline means the child may still run, so it is killed before the
  // blocking wait.
  if (open_streams > 0) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal, that SIGKILL included, reports exit_code -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace lumora::testing

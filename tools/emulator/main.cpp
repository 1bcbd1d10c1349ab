// lumora-emulator: plays the account API, the model-spec service, the
// generation task API, the image proxy with its asset store and the skill
// catalogue on one loopback port, for demos, tests and offline development.

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "emulator/emulator.hpp"
#include "emulator/model_catalog.hpp"

namespace {

namespace fs = std::filesystem;
using lumora::emulator::Emulator;
using lumora::emulator::EmulatorOptions;

// The help text ends with a colon because PriceList() is printed straight after it, both for -h
// and after a flag error.
constexpr const char* kUsage = R"(Usage: lumora-emulator [flags]

Plays the five remote services of the lumora CLI on one loopback port:
account API with device-code login, model-spec service, generation task API,
image proxy with asset store, and skill catalogue. Every service is also
reachable below the managed-runtime gateway prefix /vaskir-proxy.

The first line on standard output is the address (http://127.0.0.1:PORT).
The emulator runs until it receives SIGINT or SIGTERM, or its parent exits.

Flags:
  --port N           port to listen on; 0 (the default) picks a free one
  --state-dir DIR    keep keys, tasks, outputs and uploads in DIR (created if
                     missing); default: a temporary directory removed on exit
  --print-env        after the address, print export lines for the five
                     base-URL environment variables
  --auto-approve     approve every device login after its first poll
  --task-seconds N   seconds a generation task takes to complete (default 10)
  --rate-limit N     accept at most N task creations per minute per API key
                     (bursts of N/10), answering 429 with Retry-After beyond
                     it; 0 (the default) for no limit
  --fail-share P     make the share P (0 to 1) of created tasks fail (default 0)
  --latency MS       delay every answer by MS milliseconds (default 0)
  --image-seconds N  seconds a picture takes to generate (default 0)
  --unknown-cost MODEL
                     completed tasks of MODEL carry no usage, as if the
                     service did not know their price (repeatable)
  --drop-after-create N
                     for the first N task creations, create the task and then
                     close the connection without answering
  --quiet            do not log requests on standard error
  -h, --help         show this help

GET /emulator/counts answers the tasks created (dropped answers included),
the creations refused for the rate, the answers dropped and the most image
generations in progress at once.

Prices: every completed task carries usage with cost = quantity x unit_price,
computed exactly in decimal. The quantity is the seconds of the duration
parameter (a started second counts whole) or the one picture delivered; the
unit price may depend on one parameter:
)";

// Holds the options for Emulator::Create plus two facts main needs itself: whether to print the
// export lines, and whether a state directory was given. When none was given, main creates a
// temporary directory and removes it later.
struct Flags {
  EmulatorOptions options;
  bool print_env = false;
  bool state_dir_given = false;
};

// Succeeds only when the whole text is one number: "12abc" stops early and fails the end check,
// and an empty string is refused outright. Fractions and exponents parse, so callers that need
// whole numbers check that themselves.
bool parseNumber(const std::string& text, double& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Returns an error message, or empty when the flags were read.
std::string parseFlags(int argc, char** argv, Flags& flags) {
  // Both "--flag value" and "--flag=value" are accepted; the split at '=' is made only for
  // arguments starting with "--".
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    // Takes the value from the '=' part if there is one, and otherwise consumes the next argument
    // by advancing i. It returns false when the flag came last with no value.
    const auto next = [&]() -> bool {
      if (has_value) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (arg == "--port") {
      double port = 0;
      // The cast comparison rejects fractions: "8080.5" parses, but it differs from its int cast
      // 8080 and is refused.
      if (!next() || !parseNumber(value, port) || port < 0 || port > 65535 ||
          port != static_cast<int>(port)) {
        return "--port needs a port number from 0 to 65535";
      }
      flags.options.port = static_cast<int>(port);
    } else if (arg == "--state-dir") {
      if (!next() || value.empty()) return "--state-dir needs a directory";
      flags.options.state_dir = value;
      flags.state_dir_given = true;
    } else if (arg == "--task-seconds") {
      if (!next() || !parseNumber(value, flags.options.task_seconds) ||
          flags.options.task_seconds < 0 || flags.options.task_seconds > 86400) {
        return "--task-seconds needs a number of seconds from 0 to 86400";
      }
    } else if (arg == "--rate-limit") {
      double rate = 0;
      if (!next() || !parseNumber(value, rate) || rate < 0 || rate > 1e6 ||
          rate != static_cast<int>(rate)) {
        return "--rate-limit needs a whole number of creations per minute";
      }
      flags.options.rate_limit = static_cast<int>(rate);
    } else if (arg == "--fail-share") {
      // Written as a negated range test so that a NaN, which from_chars accepts as "nan", fails
      // too; every ordered comparison with NaN is false. The image-seconds check below uses the
      // same form.
      if (!next() || !parseNumber(value, flags.options.fail_share) ||
          !(flags.options.fail_share >= 0 && flags.options.fail_share <= 1)) {
        return "--fail-share needs a share from 0 to 1";
      }
    } else if (arg == "--latency") {
      double ms = 0;
      if (!next() || !parseNumber(value, ms) || ms < 0 || ms > 60000 ||
          ms != static_cast<int>(ms)) {
        return "--latency needs a whole number of milliseconds from 0 to 60000";
      }
      flags.options.latency_ms = static_cast<int>(ms);
    } else if (arg == "--image-seconds") {
      if (!next() || !parseNumber(value, flags.options.image_seconds) ||
          !(flags.options.image_seconds >= 0 && flags.options.image_seconds <= 600)) {
        return "--image-seconds needs a number of seconds from 0 to 600";
      }
    } else if (arg == "--unknown-cost") {
      // Without a value the lookup is skipped and the null model gives the same error. Synchronous
      // catalogue models are refused, since this flag applies only to task models.
      const lumora::emulator::ModelEntry* model =
          next() ? lumora::emulator::FindModel(value) : nullptr;
      if (model == nullptr || model->synchronous) {
        return "--unknown-cost needs the ID of a task model of the catalogue";
      }
      flags.options.unknown_cost.push_back(value);
    } else if (arg == "--drop-after-create") {
      double count = 0;
      // The round trip through int64 rejects fractions such as "2.5".
      if (!next() || !parseNumber(value, count) || count < 0 || count > 1e9 ||
          count != static_cast<double>(static_cast<std::int64_t>(count))) {
        return "--drop-after-create needs a whole number of creations";
      }
      flags.options.drop_after_create = static_cast<std::int64_t>(count);
    } else if (arg == "--print-env" && !has_value) {
      flags.print_env = true;
    } else if (arg == "--auto-approve" && !has_value) {
      flags.options.auto_approve = true;
    } else if (arg == "--quiet" && !has_value) {
      flags.options.quiet = true;
    } else {
      return "unknown flag: " + std::string(argv[i]);
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  // Help is searched for before parsing, so "-h" wins even next to a malformed flag.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      std::fputs(lumora::emulator::PriceList().c_str(), stdout);
      return 0;
    }
  }
  Flags flags;
  if (const std::string error = parseFlags(argc, argv, flags); !error.empty()) {
    std::fprintf(stderr, "lumora-emulator: %s\n\n%s%s", error.c_str(), kUsage,
                 lumora::emulator::PriceList().c_str());
    // Exit status 2 marks a usage error, kept apart from 1, which marks a failure while starting
    // or serving.
    return 2;
  }

  // A load test opens about a thousand connections at once; take the most
  // descriptors the system allows this process.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    // Only the soft limit is raised, up to the hard limit. A failing setrlimit is not reported,
    // and the old limit then stays.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // A client that hangs up before its answer is written must not end the
  // emulator.
  signal(SIGPIPE, SIG_IGN);

  // Tests and scripts start the emulator as a child; it must not outlive them,
  // even when they are killed without a chance to stop it. The getppid checks
  // cover a parent that died before the death signal was armed.
  const pid_t parent = getppid();
  // The death signal is SIGTERM, which is blocked below and then collected by sigtimedwait like
  // the other stop signals.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  // If the parent is already gone, nothing has been created yet, so returning needs no cleanup.
  if (getppid() != parent) return 0;

  // Signals are taken synchronously by the main thread; every thread started
  // later inherits this mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // A parent shell may have left them ignored; sigtimedwait needs them live.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
  // The signals are blocked rather than handled: they stay pending until sigtimedwait takes them,
  // so no handler runs on a server thread.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  fs::path temp_state;
  if (!flags.state_dir_given) {
    // mkdtemp replaces the six X characters in place, so afterwards the pattern string holds the
    // created directory's path.
    std::string pattern = (fs::temp_directory_path() / "lumora-emulator-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("lumora-emulator: cannot create a temporary state directory");
      return 1;
    }
    temp_state = pattern;
    flags.options.state_dir = temp_state;
  }
  // Uses the error_code overload so that a failed removal cannot throw on the way out. It does
  // nothing when --state-dir was given, which leaves that directory in place.
  const auto cleanup = [&] {
    std::error_code ec;
    if (!temp_state.empty()) fs::remove_all(temp_state, ec);
  };

  auto created = Emulator::Create(flags.options);
  if (!created) {
    std::fprintf(stderr, "lumora-emulator: %s\n", created.error().c_str());
    cleanup();
    return 1;
  }
  // `created` holds the emulator through a pointer, which is dereferenced twice here and reset
  // after the server thread has joined.
  Emulator& emulator = **created;

  // std::endl flushes, so a parent reading the first line from a pipe gets the address at once.
  std::cout << emulator.address() << std::endl;
  if (flags.print_env) {
    // Every base URL is the same address, since all five services share the one port.
    for (const char* name : {"LUMORA_BASE_URL", "LUMORA_MODELS_URL", "LUMORA_GENERATION_URL",
                             "LUMORA_VASKIR_PROXY_URL", "LUMORA_VENTARO_URL"}) {
      std::cout << "export " << name << "=" << emulator.address() << "\n";
    }
    std::cout.flush();
  }

  std::atomic<bool> finished{false};
  bool served = true;
  // Run blocks until the server stops, and its result separates an ordered stop from a failure.
  // `finished` lets the main thread see that Run has returned.
  std::thread server([&] {
    served = emulator.Run();
    finished = true;
  });

  // Waits in 200 ms steps, so the loop notices a changed parent or a returned server thread within
  // that time even when no signal arrives.
  const timespec tick{0, 200'000'000};
  while (!finished) {
    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig > 0 || getppid() != parent) break;
  }
  // Stop is ignored until the server loop has started, so repeat it.
  while (!finished) {
    emulator.Stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  server.join();
  // The emulator is destroyed before its temporary state directory is removed.
  created->reset();
  cleanup();
  if (!served) {
    std::fputs("lumora-emulator: the server stopped unexpectedly\n", stderr);
    return 1;
  }
  return 0;
}

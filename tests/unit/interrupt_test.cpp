#include "platform/interrupt.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs.hpp"
#include "support/temp_dir.hpp"

namespace lumora::interrupt {
namespace {

namespace stdfs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

void mark(const stdfs::path& path, const std::string& text) { std::ofstream(path) << text; }

bool blocked(int sig) {
  sigset_t mask;
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  return ::sigismember(&mask, sig) == 1;
}

// The death-test child runs the statement; the marker file shows how far the
// work inside the guard got before the process ended.
TEST(InterruptGuard, SignalWaitsForTheWorkThenEndsTheProcess) {
  const struct {
    int sig;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    TempDir tmp;
    const stdfs::path marker = tmp.path() / "marker";
    EXPECT_EXIT(
        {
          Guard guard;
          ::kill(::getpid(), c.sig);
          mark(marker, guard.Requested() ? "finished, interrupt seen" : "finished");
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.sig;
    EXPECT_EQ(ReadFile(marker), "finished, interrupt seen") << c.sig;
  }
}

TEST(InterruptGuard, NestedAndIgnoredSignalsAreLeftToOthers) {
  TempDir tmp;
  const stdfs::path marker = tmp.path() / "marker";
  // The inner guard does not end the process: the outer one does, after its work.
  EXPECT_EXIT(
      {
        Guard outer;
        {
          Guard inner;
          ::kill(::getpid(), SIGINT);
          mark(marker, inner.Requested() ? "inner acted" : "inner left it");
        }
        mark(marker, ReadFile(marker) + ", outer saw " + (outer.Requested() ? "it" : "nothing"));
      },
      ::testing::ExitedWithCode(130), "");
  EXPECT_EQ(ReadFile(marker), "inner left it, outer saw it");

  EXPECT_EXIT(
      {
        ::signal(SIGINT, SIG_IGN);
        {
          Guard guard;
          ::kill(::getpid(), SIGINT);
          if (guard.Requested()) ::_exit(3);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InterruptGuard, RestoresTheSignalMask) {
  ASSERT_FALSE(blocked(SIGINT));
  {
    Guard guard;
    EXPECT_TRUE(blocked(SIGINT));
    EXPECT_TRUE(blocked(SIGTERM));
    EXPECT_FALSE(guard.Requested());
  }
  EXPECT_FALSE(blocked(SIGINT));
  EXPECT_FALSE(blocked(SIGTERM));
}

// A termination request that lands while the credential file is being
// written lets the write finish and leaves no temporary file behind.
TEST(InterruptGuard, AtomicWriteCompletesBeforeTheProcessEnds) {
  TempDir tmp;
  const std::string target = tmp.str() + "/config.yml";
  const std::string data(64 << 20, 'k');
  EXPECT_EXIT(
      {
        std::thread watcher([&] {
          sigset_t all;
          ::sigfillset(&all);
          ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
          // Signal as soon as the temporary file shows up.
          for (;;) {
            for (const auto& e : stdfs::directory_iterator(tmp.path())) {
              if (e.path().filename().string().starts_with(".config.yml.tmp-")) {
                ::kill(::getpid(), SIGTERM);
                return;
              }
            }
          }
        });
        watcher.detach();
        (void)fs::WriteFileAtomic(target, data, 0600);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(143), "");
  EXPECT_EQ(stdfs::file_size(target), data.size());
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(tmp.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace lumora::interrupt

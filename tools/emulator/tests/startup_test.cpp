#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <thread>

#include "helpers.hpp"
#include "support/child_process.hpp"

namespace lumora::emulator::testing {
namespace {

using lumora::testing::EmulatorBinary;
using lumora::testing::ProcessGone;
using lumora::testing::RunProcess;

TEST(Startup, PrintsItsAddressAndTheExportLines) {
  EmulatorProcess emulator({"--print-env"});
  EXPECT_TRUE(std::regex_match(emulator.address(), std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_GT(emulator.port(), 0);
  const std::string a = emulator.address();
  std::string expected;
  for (const char* name : {"LUMORA_BASE_URL", "LUMORA_MODELS_URL", "LUMORA_GENERATION_URL",
                           "LUMORA_VASKIR_PROXY_URL", "LUMORA_VENTARO_URL"}) {
    expected += std::string("export ") + name + "=" + a + "\n";
  }
  EXPECT_EQ(emulator.MoreOutput(), expected);
  EXPECT_EQ(emulator.Stop(), 0);
}

TEST(Startup, TwoEmulatorsGetTheirOwnPorts) {
  EmulatorProcess one;
  EmulatorProcess two;
  EXPECT_NE(one.port(), two.port());
}

TEST(Startup, UnknownRoutesAndFlags) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const auto res = client->Get("/no/such/route");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_FALSE(BodyOf(res).value("message", "").empty());

  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--bogus"},
                                                {"--port", "70000"},
                                                {"--task-seconds", "-1"},
                                                {"--port"}}) {
    std::vector<std::string> argv = {EmulatorBinary()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const auto result = RunProcess(argv, {}, "", std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 2) << flags[0];
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
  }
}

TEST(Startup, ATemporaryStateDirectoryIsRemovedOnExit) {
  lumora::testing::TempDir tmp;
  // The emulator's own temporary directory goes under TMPDIR.
  const auto result = RunProcess(
      {"/bin/sh", "-c", "\"$0\" --quiet & pid=$!; sleep 0.5; kill $pid; wait $pid; echo rc=$?",
       EmulatorBinary()},
      {"TMPDIR=" + tmp.str(), "PATH=/usr/bin:/bin"}, "", std::chrono::seconds(20));
  EXPECT_NE(result.out.find("rc=0"), std::string::npos) << result.out << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Startup, ExitsWhenItsParentDies) {
  // The shell starts the emulator in the background, reports its PID and
  // exits without stopping it.
  const auto result =
      RunProcess({"/bin/sh", "-c", "\"$0\" --port 0 --quiet >/dev/null & echo $!; sleep 0.3",
                  EmulatorBinary()},
                 {"PATH=/usr/bin:/bin"}, "", std::chrono::seconds(20));
  const pid_t pid = std::stoi(result.out);
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = ProcessGone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!gone) kill(pid, SIGKILL);
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace lumora::emulator::testing

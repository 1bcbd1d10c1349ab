/*
 * Tests the emulator binary as a process: its startup output, its port choice, how it rejects
 * unknown routes and bad flags, and its clean-up. Some tests run the binary directly through
 * RunProcess and check the exit status and stderr. Others run it from a shell script with a
 * private TMPDIR, then check that the emulator's own temporary state directory is gone once it
 * exits, whether it was killed or its parent shell went away.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <regex>
#include <thread>

#include "helpers.hpp"
#include "support/process.hpp"

namespace lumora::emulator::testing {
namespace {

using lumora::testing::EmulatorBinary;
using lumora::testing::ProcessGone;
using lumora::testing::ProcessSpec;
using lumora::testing::RunProcess;

// Runs a shell script with the emulator binary as $0 and a minimal environment.
lumora::testing::ProcessResult runShell(const std::string& script,
                                        std::map<std::string, std::string> env = {}) {
  // The binary path becomes $0 of the script. Only the given variables plus a short PATH are set,
  // and the run is limited to 20 s.
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script, EmulatorBinary()};
  spec.env = std::move(env);
  spec.env["PATH"] = "/usr/bin:/bin";
  spec.timeout = std::chrono::seconds(20);
  return RunProcess(spec);
}

TEST(Startup, PrintsItsAddressAndTheExportLines) {
  EmulatorProcess emulator({"--print-env"});
  // The address must be plain loopback with an explicit port.
  EXPECT_TRUE(std::regex_match(emulator.address(), std::regex("http://127\\.0\\.0\\.1:[0-9]+")));
  EXPECT_GT(emulator.port(), 0);
  const std::string a = emulator.address();
  std::string expected;
  // --print-env must print exactly these five export lines, in this order and all with the same
  // address, and nothing else.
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

  // Each bad set of arguments must exit with 2 and print usage on stderr. The sets cover an
  // unknown flag, flags missing their value, a port above 65535, negative or fractional counts,
  // and two models refused for --unknown-cost.
  for (const std::vector<std::string>& flags : {std::vector<std::string>{"--bogus"},
                                                {"--port", "70000"},
                                                {"--task-seconds", "-1"},
                                                {"--drop-after-create", "-1"},
                                                {"--drop-after-create", "1.5"},
                                                {"--unknown-cost", "no_such_model"},
                                                {"--unknown-cost", "gpt-image-2"},
                                                {"--unknown-cost"},
                                                {"--port"}}) {
    ProcessSpec spec;
    spec.argv = {EmulatorBinary()};
    spec.argv.insert(spec.argv.end(), flags.begin(), flags.end());
    spec.timeout = std::chrono::seconds(10);
    const auto result = RunProcess(spec);
    EXPECT_EQ(result.exit_status, 2) << flags[0] << " " << flags.back();
    EXPECT_NE(result.err.find("Usage:"), std::string::npos);
  }
}

TEST(Startup, ATemporaryStateDirectoryIsRemovedOnExit) {
  lumora::testing::TempDir tmp;
  // Without --state-dir the emulator makes its own directory under TMPDIR.
  const auto result = runShell(
      "\"$0\" --quiet >/dev/null 2>&1 & pid=$!; sleep 0.5; ls \"$TMPDIR\"; kill $pid; wait $pid; "
      "echo rc=$?",
      {{"TMPDIR", tmp.str()}});
  EXPECT_NE(result.out.find("lumora-emulator-"), std::string::npos) << result.out << result.err;
  EXPECT_NE(result.out.find("rc=0"), std::string::npos) << result.out << result.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Startup, ExitsAndCleansUpWhenItsParentDies) {
  lumora::testing::TempDir tmp;
  // The shell starts the emulator in the background, reports its PID and
  // exits without stopping it.
  const auto result = runShell("\"$0\" --port 0 --quiet >/dev/null 2>&1 & echo $!; sleep 0.3",
                               {{"TMPDIR", tmp.str()}});
  // stdout holds the PID printed by $!, and stoi reads the leading number.
  const pid_t pid = std::stoi(result.out);
  ASSERT_GT(pid, 0);
  bool gone = false;
  // Polls every 100 ms, up to 100 times (about 10 s), for the process to vanish once its shell has
  // exited.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = ProcessGone(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // A process that is still alive is killed so that it does not outlive the test.
  if (!gone) kill(pid, SIGKILL);
  EXPECT_TRUE(gone);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace lumora::emulator::testing

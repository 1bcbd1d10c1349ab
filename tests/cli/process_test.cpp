// The process runner that the command tests rely on.

#include "support/process.hpp"

#include <gtest/gtest.h>

namespace lumora::testing {
namespace {

// Builds a spec that runs the script through /bin/sh with PATH as its only variable, so every test
// starts from a known, minimal environment that callers may extend before running.
ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  return spec;
}

TEST(RunProcess, CapturesOutputsAndExitStatus) {
  // Standard output and standard error are captured separately, and the script's exit code 3 comes
  // back unchanged with no time-out flagged.
  ProcessResult result = RunProcess(shell("printf out; printf err >&2; exit 3"));
  EXPECT_EQ(result.exit_status, 3);
  EXPECT_EQ(result.out, "out");
  EXPECT_EQ(result.err, "err");
  EXPECT_FALSE(result.timed_out);
}

TEST(RunProcess, EnvironmentIsExactlyTheGivenOne) {
  ProcessSpec spec = shell("env | sort");
  // Sorted env output must list exactly these names, so any variable inherited from the test
  // process itself would show up and fail the comparison.
  spec.env["LUMORA_X"] = "1";
  spec.working_dir = "/";
  ProcessResult result = RunProcess(spec);
  // sh adds PWD itself.
  EXPECT_EQ(result.out, "LUMORA_X=1\nPATH=/usr/bin:/bin\nPWD=/\n");
}

TEST(RunProcess, StdinTextAndEndOfFile) {
  ProcessSpec spec = shell("cat");
  spec.stdin_text = "hello\nworld\n";
  EXPECT_EQ(RunProcess(spec).out, "hello\nworld\n");
  // Without stdin_text the child still reaches end of input, so cat exits at once with empty
  // output instead of waiting.
  EXPECT_EQ(RunProcess(shell("cat")).out, "");

  spec.stdin_text = std::string(1 << 20, 'x');  // larger than a pipe buffer
  // Only the size is compared: a megabyte must pass through cat and back, which needs the runner
  // to feed standard input while draining standard output.
  EXPECT_EQ(RunProcess(spec).out.size(), std::size_t{1} << 20);
}

TEST(RunProcess, WorkingDirectory) {
  TempDir dir;
  ProcessSpec spec = shell("pwd -P");
  spec.working_dir = dir.path();
  // pwd -P resolves symbolic links, so the expected path is canonicalised too; a temporary
  // directory reached through a link would otherwise differ.
  EXPECT_EQ(RunProcess(spec).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, TimeOutKillsTheChild) {
  ProcessSpec spec = shell("echo started; sleep 30");
  spec.timeout = std::chrono::milliseconds(300);
  ProcessResult result = RunProcess(spec);
  // A killed child has no exit code, reported as -1 with signal 9 beside it, and output written
  // before the kill is still kept.
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.exit_status, -1);
  EXPECT_EQ(result.signal, 9);
  EXPECT_EQ(result.out, "started\n");
}

TEST(RunProcess, MissingProgram) {
  ProcessSpec spec;
  spec.argv = {"/nonexistent/program"};
  ProcessResult result = RunProcess(spec);
  // A program that cannot be started is reported with status 127, with the reason in the captured
  // error stream.
  EXPECT_EQ(result.exit_status, 127);
  EXPECT_NE(result.err.find("cannot start /nonexistent/program"), std::string::npos);
}

TEST(CommandEnv, MinimalEnvironmentWithTemporaryHome) {
  CommandEnv env;
  // The command environment holds HOME and PATH only, with HOME an existing directory for the
  // command's own files.
  EXPECT_EQ(env.vars.size(), 2u);
  EXPECT_EQ(env.vars.at("HOME"), env.home().string());
  EXPECT_EQ(env.vars.at("PATH"), "/usr/bin:/bin");
  EXPECT_TRUE(std::filesystem::is_directory(env.home()));
  ProcessResult result = env.Run({"version"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "v0.0.16\n");
}

}  // namespace
}  // namespace lumora::testing

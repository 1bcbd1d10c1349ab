#include "platform/process.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "support/temp_dir.hpp"

namespace lumora::process {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Waits up to two seconds for the started program to leave its record.
std::string awaitFile(const std::filesystem::path& path) {
  for (int i = 0; i < 200; ++i) {
    if (std::filesystem::exists(path)) {
      // The writer may still be busy; its last line ends with "end".
      const std::string text = ReadFile(path);
      if (text.ends_with("end\n")) return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

std::filesystem::path writeScript(const TempDir& dir, const std::string& body) {
  const auto path = dir.path() / "recorder";
  WriteFile(path, "#!/bin/sh\n" + body);
  chmod(path.c_str(), 0755);
  return path;
}

TEST(Process, StartsProgramWithArgumentsVerbatimAndLeavesNoChild) {
  TempDir dir;
  const auto record = dir.path() / "record";
  const auto script = writeScript(
      dir, "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
               "'; done\nstreams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
               "printf '%s\\n' \"$streams\" >> '" +
               record.string() + "'\necho end >> '" + record.string() + "'\n");

  // Shell syntax in an argument must arrive as plain text.
  auto started = StartDetached(script.string(), {"a b; touch x", "$HOME", "--x"});
  ASSERT_TRUE(started) << started.error().text();
  // Its standard streams must not reach the terminal the command prints to.
  EXPECT_EQ(awaitFile(record), "a b; touch x\n$HOME\n--x\n/dev/null\n/dev/null\n/dev/null\nend\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x"));

  // The program was handed to init, so this process has no child to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, MissingProgramIsAnError) {
  auto started = StartDetached("lumora-test-no-such-program", {"x"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(),
            "cannot start lumora-test-no-such-program: No such file or directory");
}

}  // namespace
}  // namespace lumora::process

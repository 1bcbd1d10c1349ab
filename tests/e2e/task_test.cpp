/*
 * Runs a video task that reports its progress on standard error while only the result URL goes to
 * standard output. It then looks the finished task up again and checks that a failing prompt exits
 * with 1 and prints nothing on standard output.
 */
#include "end_to_end.hpp"

namespace lumora::testing {
namespace {

TEST_F(EndToEnd, TaskRoadWithProgressLinesAndALaterLookup) {
  Start("6");
  LogIn(*env_);
  const auto run = env_->Run({"run", "seedance_2_0", "--param", "prompt=a cat running", "--param",
                              "duration=5", "--output", "url"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(run.err, id, std::regex("Task submitted: (task_[0-9a-f]+)\n")))
      << run.err;
  EXPECT_NE(run.err.find("Waiting for result...\n"), std::string::npos);
  std::vector<std::string> progress;
  for (const auto& line : Lines(run.err)) {
    if (line.rfind("Progress: ", 0) == 0) progress.push_back(line);
  }
  // At least three progress lines, the first at 0% and the last at 100%, show that the command
  // polled more than once and printed each report.
  ASSERT_GE(progress.size(), 3u) << run.err;
  EXPECT_EQ(progress.front(), "Progress: 0%");
  EXPECT_EQ(progress.back(), "Progress: 100%");

  const auto urls = Lines(run.out);
  ASSERT_EQ(urls.size(), 1u) << run.out;
  EXPECT_EQ(Fetch(urls[0]).rfind("GIF89a", 0), 0u);

  const auto status = env_->Run({"task", "status", id[1].str()});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  // The lookup must repeat the exact URL the run printed, so both commands report the same asset.
  EXPECT_EQ(status.out,
            "Task:   " + id[1].str() + "\nStatus: completed\nURL:    " + urls[0] + "\n");

  const auto failing = env_->Run({"run", "seedance_2_0", "--param", "prompt=make it fail"});
  EXPECT_EQ(failing.exit_status, 1);
  EXPECT_TRUE(std::regex_search(failing.err,
                                std::regex("Error: task task_[0-9a-f]+ failed: generation failed")))
      << failing.err;
  EXPECT_EQ(failing.out, "");
}

}  // namespace
}  // namespace lumora::testing

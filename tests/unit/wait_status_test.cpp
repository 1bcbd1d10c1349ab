/*
 * Checks the one-line wait status: WaitStatusText joins a spinner glyph, an optional percent, the
 * elapsed time and the label, and WaitStatus redraws that line on its stream, clears it before
 * text written through Above, and clears it again when it goes out of scope.
 */
#include "cmd/wait_status.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace lumora::cmd {
namespace {

using namespace std::chrono_literals;

TEST(WaitStatusText, SpinnerPercentElapsedAndLabel) {
  // The spinner repeats every four frames, so frames 0 and 4 both draw '|'. A percent of -1 draws
  // no percent. Elapsed time is cut to whole seconds, so 1500ms shows as 1s and 3725s as 1h2m5s.
  struct Case {
    int frame;
    int percent;
    std::chrono::nanoseconds elapsed;
    std::string label;
    std::string text;
  } cases[] = {
      {0, -1, 0s, "task t1", "| 0s  task t1"},
      {1, 0, 1500ms, "task t1", "/ 0%  1s  task t1"},
      {2, 34, 65s, "task t1", "- 34%  1m5s  task t1"},
      {3, 100, 3725s, "task t1", "\\ 100%  1h2m5s  task t1"},
      {4, -1, 12s, "generating the picture", "| 12s  generating the picture"},
      // A task ID from the service cannot move the cursor.
      {0, 5, 0s, "task \x1b[2Jx", "| 5%  0s  task \\x1b[2Jx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitStatusText(c.frame, c.percent, c.elapsed, c.label), c.text);
  }
}

TEST(WaitStatus, RedrawsOneLineAndClearsItForWarningsAndAtTheEnd) {
  std::ostringstream err;
  {
    // The inner scope ends the status before the stream is read, so its final clearing is in the
    // text.
    WaitStatus status(err, "task t1");
    // Progress takes a fraction: 0.345 is shown as 34%.
    status.Progress(0.345);
    status.Above([&] { err << "warning: polling failed: x (retrying)\n"; });
    status.Progress(2.0);  // nonsense from the service is not shown
  }
  const std::string text = err.str();
  EXPECT_TRUE(text.starts_with("\r\x1b[K| 0s  task t1")) << text;
  EXPECT_NE(text.find("\r\x1b[K| 34%  0s  task t1"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\x1b[Kwarning: polling failed: x (retrying)\n\r\x1b[K"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("200%"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\r\x1b[K")) << text;
  // Only the warning written through Above adds a newline, so the text holds exactly one.
  EXPECT_EQ(text.find('\n'), text.rfind('\n')) << "the status itself never starts a new line";
}

}  // namespace
}  // namespace lumora::cmd

/*
 * Tests ProgressPrinter, which is fed fractions of completion and writes "Progress: N%" lines to
 * the stream it was given.
 */
#include "generation/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace lumora::generation {
namespace {

// Percentages are truncated, so 0.29 prints 28 because 0.29*100 is just below 29. Falling reports
// are ignored. A rise from 96 to 100 is not printed, and 1e30 prints as a whole number.
TEST(ProgressPrinter, PrintsRisesOfFivePointsAndTheStart) {
  struct Case {
    std::vector<double> reports;
    const char* printed;
  } cases[] = {
      {{0, 0.03, 0.05, 0.12, 1.0}, "Progress: 0%\nProgress: 5%\nProgress: 12%\nProgress: 100%\n"},
      {{0.02, 0.04}, "Progress: 4%\n"},
      {{0.01, 0.03}, ""},
      {{0.29, 0.32, 0.33}, "Progress: 28%\nProgress: 33%\n"},
      {{0.5, 0.2, 0.0, 0.54, 0.55}, "Progress: 50%\nProgress: 55%\n"},
      {{0.96, 1.0}, "Progress: 96%\n"},
      {{0, 0, 0}, "Progress: 0%\n"},
      {{1e30}, "Progress: 1000000000000000000%\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream err;
    ProgressPrinter progress(err);
    for (double report : c.reports) progress(report);
    EXPECT_EQ(err.str(), c.printed) << ::testing::PrintToString(c.reports);
  }
}

}  // namespace
}  // namespace lumora::generation

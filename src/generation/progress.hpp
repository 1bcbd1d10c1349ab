#pragma once

#include <ostream>

// The progress lines of a task being waited for.
namespace lumora::generation {

// Writes "Progress: N%" when the truncated percentage rose by 5 points or more
// since the last line, and once for 0 % before any other line.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(std::ostream& err) : err_(err) {}

  // Takes the completed fraction from 0 to 1 of the latest task record.
  void operator()(double fraction);

 private:
  std::ostream& err_;
  double last_printed_ = -1.0;
};

}  // namespace lumora::generation

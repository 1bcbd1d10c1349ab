#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "cmd/context.hpp"

// The one status line redrawn in place while a command waits on a terminal:
// a spinner, the progress when known, the time waited and what is waited for.
namespace lumora::cmd {

// One frame of the line, without control sequences: "/ 34%  1m5s  task t1";
// a negative `percent` leaves the percentage out.
std::string WaitStatusText(int frame, int percent, std::chrono::nanoseconds elapsed,
                           std::string_view label);

// Whether waits draw the line: the process's own standard error is a
// terminal, NO_COLOR is empty and TERM is not "dumb". Otherwise they write
// the plain "Progress: N%" lines.
bool LiveWaitStatus(const Context& context);

class WaitStatus {
 public:
  // Draws on `err` every fifth of a second until the object goes away, which
  // clears the line.
  WaitStatus(std::ostream& err, std::string label);
  ~WaitStatus();
  WaitStatus(const WaitStatus&) = delete;
  WaitStatus& operator=(const WaitStatus&) = delete;

  // Takes the completed fraction from 0 to 1 of the latest task record.
  void Progress(double fraction);
  // Runs `write` (which prints whole lines on the same stream) with the status
  // line cleared, then draws it again.
  void Above(const std::function<void()>& write);

 private:
  void draw();  // under mutex_
  void run();

  std::ostream& err_;
  std::string label_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  int frame_ = 0;
  int percent_ = -1;
  std::thread ticker_;
};

}  // namespace lumora::cmd

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/result.hpp"

// The clocks and the sleep of the polling loops (login and tasks), behind one
// seam so that tests run those loops without waiting.
namespace lumora::timing {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for deadlines.
  virtual TimePoint Now() = 0;
  // Wall-clock time in whole seconds since the Unix epoch, for signed timestamps.
  virtual std::int64_t UnixSeconds() = 0;
  virtual void Sleep(std::chrono::nanoseconds duration) = 0;
};

// Told after each poll of a polling loop that will poll again: the failure,
// or nullptr when the poll was answered.
using PollReport = std::function<void(const Error* failure)>;

// The steady clock, the system clock and a real sleep.
Clock& SystemClock();

// `now` plus `timeout`, saturated at the latest time point instead of
// overflowing; a negative timeout gives `now`.
TimePoint DeadlineAfter(TimePoint now, std::chrono::nanoseconds timeout);

// The time from `now` until `deadline`; zero once it has passed.
std::chrono::nanoseconds TimeLeft(TimePoint now, TimePoint deadline);

}  // namespace lumora::timing

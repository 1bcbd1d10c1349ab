/*
 * Implements Clock with the real steady clock, the system clock and a thread sleep, and
 * SystemClock returns one shared instance of it. DeadlineAfter and TimeLeft do arithmetic on
 * steady-clock points that saturates at the ends of the range instead of overflowing.
 */
#include "platform/clock.hpp"

#include <limits>
#include <thread>

namespace lumora::timing {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  std::int64_t UnixSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void Sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& SystemClock() {
  // A function-local static, created on the first call; C++ guarantees that this initialisation
  // happens once even across threads.
  static RealClock clock;
  return clock;
}

TimePoint DeadlineAfter(TimePoint now, std::chrono::nanoseconds timeout) {
  // A zero timeout also gives `now`, so that deadline has already passed.
  if (timeout <= std::chrono::nanoseconds::zero()) return now;
  const auto step = std::chrono::duration_cast<TimePoint::duration>(timeout);
  // Compared as step > max - now so that now + step is never computed when it would overflow.
  if (step > TimePoint::max() - now) return TimePoint::max();
  return now + step;
}

std::chrono::nanoseconds TimeLeft(TimePoint now, TimePoint deadline) {
  // A deadline at or before `now` gives zero.
  if (!(now < deadline)) return std::chrono::nanoseconds::zero();
  // Both points lie within the clock's range, but their distance can exceed
  // the signed range when `now` is negative; saturate rather than wrap.
  const auto now_count = now.time_since_epoch().count();
  const auto deadline_count = deadline.time_since_epoch().count();
  // This is deadline - now > max rearranged so that the test itself cannot overflow.
  if (now_count < 0 &&
      deadline_count > std::numeric_limits<decltype(now_count)>::max() + now_count) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
}

}  // namespace lumora::timing

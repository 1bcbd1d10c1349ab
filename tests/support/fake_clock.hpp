#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/clock.hpp"

namespace lumora::testing {

// A clock whose time moves only when the code under test sleeps; it keeps
// every sleep so that tests can check the waiting pattern.
class FakeClock final : public timing::Clock {
 public:
  static constexpr std::int64_t kUnixStart = 1700000000;

  timing::TimePoint Now() override { return now; }
  std::int64_t UnixSeconds() override {
    return kUnixStart + std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
  }
  void Sleep(std::chrono::nanoseconds duration) override {
    sleeps.push_back(duration);
    now += duration;
  }

  timing::TimePoint start{std::chrono::hours(1)};
  timing::TimePoint now = start;
  std::vector<std::chrono::nanoseconds> sleeps;
};

}  // namespace lumora::testing

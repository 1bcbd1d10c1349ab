/*
 * Keeps a spending limit over tasks that run concurrently. highest_ records the highest cost seen
 * for each model, running_ counts the running tasks per model, and spent_ adds up the finished
 * costs. Admit compares spent_ plus what the running tasks reserve against most_. Callers report a
 * submission with Started, a finish with Ended, and costs read from the journal with Seen.
 */
#include "money/budget.hpp"

namespace lumora::money {

std::optional<money::Decimal> Budget::Expected(const std::string& model) const {
  const auto found = highest_.find(model);
  if (found == highest_.end()) return std::nullopt;
  return found->second;
}

// Each running task of a model with a known cost adds that cost once; a model with no known cost
// reserves nothing. With three tasks at 0.05 running, the total is 0.15. The cost is added
// repeatedly because Decimal has no multiplication.
money::Decimal Budget::Reserved() const {
  money::Decimal total;
  for (const auto& [model, count] : running_) {
    const auto expected = Expected(model);
    if (!expected) continue;
    for (std::int64_t i = 0; i < count; ++i) total += *expected;
  }
  return total;
}

// Admit never sets stopped_; a caller that gets kStop calls Stop. Example: with most 1.00, spent
// 0.80, reserved 0.10 and expected 0.10, the committed total is exactly 1.00, which is still kGo;
// an expected cost of 0.11 gives kStop.
Budget::Verdict Budget::Admit(const std::string& model) const {
  if (stopped_) return Verdict::kStop;
  const money::Decimal committed = spent_ + Reserved();
  const auto expected = Expected(model);
  if (!expected) {
    const auto running = running_.find(model);
    // A second task of a model with unknown cost waits, so at most one such task runs per model.
    if (running != running_.end() && running->second > 0) return Verdict::kWait;
    // Its cost is anyone's guess: it starts only while money is left.
    return committed < most_ ? Verdict::kGo : Verdict::kStop;
  }
  return committed + *expected <= most_ ? Verdict::kGo : Verdict::kStop;
}

// Keeps the maximum: seeing 0.05 then 0.03 leaves 0.05. A text that does not parse leaves nothing
// recorded.
void Budget::Seen(const std::string& model, std::string_view cost) {
  auto value = money::Decimal::Parse(cost);
  if (!value) return;
  auto [at, added] = highest_.try_emplace(model, *value);
  if (!added && at->second < *value) at->second = *value;
}

void Budget::Started(const std::string& model) { ++running_[model]; }

// The running count never drops below zero, and a model that was never started changes no count.
// An empty or unparsable cost still releases the reservation but adds nothing to spent_.
void Budget::Ended(const std::string& model, std::string_view cost) {
  if (auto running = running_.find(model); running != running_.end() && running->second > 0) {
    --running->second;
  }
  if (auto value = money::Decimal::Parse(cost)) {
    spent_ += *value;
    Seen(model, cost);
  }
}

}  // namespace lumora::money

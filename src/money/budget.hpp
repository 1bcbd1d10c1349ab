#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "money/decimal.hpp"

// A spending limit that holds while many tasks run at once. Each running
// task reserves the highest cost seen for its model; a model whose cost is
// not known yet runs one task at a time, so the limit is passed by at most
// that one task.
namespace lumora::money {

class Budget {
 public:
  // `spent`: what the results file already cost (earlier runs included).
  Budget(money::Decimal most, money::Decimal spent)
      : most_(std::move(most)), spent_(std::move(spent)) {}

  enum class Verdict {
    kGo,    // submit it
    kWait,  // a task of the same model of unknown cost is running: later
    kStop,  // over the limit: nothing more is submitted
  };

  // Whether a new task of `model` may start now.
  Verdict Admit(const std::string& model) const;

  // A cost seen for `model` (from the journal or a finished task): the
  // highest one is what its tasks are expected to cost. Texts that are not
  // decimals are ignored.
  void Seen(const std::string& model, std::string_view cost);

  // A task of `model` is running (submitted now, or created by an earlier run).
  void Started(const std::string& model);
  // It ended: its reservation goes, its cost (when the service gave one) is spent.
  void Ended(const std::string& model, std::string_view cost);

  // The expected cost of a task of `model`; nothing while none is known.
  std::optional<money::Decimal> Expected(const std::string& model) const;

  // Set once a line was refused: no further line is submitted.
  bool Stopped() const { return stopped_; }
  void Stop() { stopped_ = true; }

  const money::Decimal& Spent() const { return spent_; }
  const money::Decimal& Most() const { return most_; }
  // What the running tasks are expected to cost, together.
  money::Decimal Reserved() const;

 private:
  money::Decimal most_;
  money::Decimal spent_;
  std::map<std::string, money::Decimal> highest_;
  std::map<std::string, std::int64_t> running_;
  bool stopped_ = false;
};

}  // namespace lumora::money

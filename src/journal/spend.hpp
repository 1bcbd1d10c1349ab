#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "money/decimal.hpp"

// Spend from the journal: the tasks recorded and what they cost, in total and
// per day or model, with the totals compaction folded counted in.
namespace lumora::journal {

enum class SpendBy { kDay, kModel };

struct SpendRow {
  std::string key;  // the day (YYYY-MM-DD, UTC) or the model
  std::int64_t tasks = 0;
  std::int64_t priced = 0;  // tasks whose cost is known
  money::Sum cost;
};

struct SpendReport {
  std::int64_t tasks = 0;
  std::int64_t priced = 0;
  money::Sum cost;             // its Skipped() counts the costs that are no decimals
  std::vector<SpendRow> rows;  // by day oldest first, or by model in name order
};

// Sums the tasks submitted at or after `since` (Unix seconds; every task
// when unset). Folded totals count from the day of `since` on: compaction
// kept their day, not their time.
SpendReport SummarizeSpend(const Journal::Spend& spend, std::optional<std::int64_t> since,
                           SpendBy by);

}  // namespace lumora::journal

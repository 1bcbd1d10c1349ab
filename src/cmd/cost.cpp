/*
 * Turns a finished task's usage into a cost notice on standard error, finds the highest cost the
 * task journal holds for each model, and parses the --max-cost limit. The notice is built by
 * CostNotice and written only when it is not empty. HighestCosts skips journal entries whose cost
 * does not parse.
 */
#include "cmd/cost.hpp"

#include "platform/term.hpp"

namespace lumora::cmd {

std::string CostOf(const generation::TaskStatus& task) {
  return task.usage ? task.usage->cost : "";
}

std::string CostNotice(const generation::TaskStatus& task) {
  if (!task.usage || task.usage->cost.empty()) return "";
  const generation::UsageInfo& usage = *task.usage;
  std::string text = "Cost: " + term::Printable(usage.cost);
  // The breakdown needs both parts: a quantity of 0 or an empty unit price leaves only the total,
  // as in "Cost: 0.35".
  if (usage.quantity != 0 && !usage.unit_price.empty()) {
    text += " (" + std::to_string(usage.quantity) + " \u00d7 " + term::Printable(usage.unit_price) +
            ")";
  }
  return text;
}

void PrintCostNotice(Context& context, const generation::TaskStatus& task) {
  const std::string notice = CostNotice(task);
  if (notice.empty()) return;
  context.err << notice << "\n";
  context.err.flush();
}

}  // namespace lumora::cmd

#include "models/aliases.hpp"
#include "platform/format.hpp"
#include "work/task_journal.hpp"

namespace lumora::cmd {

std::map<std::string, money::Decimal> HighestCosts(Context& context) {
  std::map<std::string, money::Decimal> highest;
  auto listing = work::TaskJournal(context.env, context.clock, context.err.Stream()).Read();
  if (!listing) return highest;
  for (const auto& task : listing->tasks) {
    auto cost = money::Decimal::Parse(task.cost);
    if (!cost) continue;
    // Aliases resolve to one backend ID, so two names for one model share a single highest cost.
    auto [at, added] = highest.try_emplace(models::ResolveModelID(task.model), *cost);
    if (!added && at->second < *cost) at->second = *cost;
  }
  return highest;
}

Result<money::Decimal> ParseMaxCost(const std::string& text) {
  auto amount = money::Decimal::Parse(text);
  if (!amount || amount->Negative()) {
    return Fail("--max-cost must be an amount such as 10 or 2.50, not " + format::Quote(text));
  }
  return *amount;
}

}  // namespace lumora::cmd

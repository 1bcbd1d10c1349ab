#pragma once

#include <ostream>
#include <string>

#include "cmd/context.hpp"
#include "generation/task.hpp"

// What the commands say about money: the cost of a finished task, as the
// service priced it.
namespace lumora::cmd {

// The task's cost as the service wrote it; empty when it gave none.
std::string CostOf(const generation::TaskStatus& task);

// "Cost: 0.35 (5 × 0.07)" for a task the service priced, without the
// quantity and unit price when it gave neither; empty when there is no cost.
std::string CostNotice(const generation::TaskStatus& task);

// Writes the notice on standard error, after the result: standard output
// carries the result alone, in every output form.
void PrintCostNotice(Context& context, const generation::TaskStatus& task);

}  // namespace lumora::cmd

#include <map>

#include "money/decimal.hpp"
#include "platform/result.hpp"

namespace lumora::cmd {

// The highest cost the journal holds for each model, by backend model ID:
// what a task of the model is expected to cost. Empty when the journal is
// off or unreadable.
std::map<std::string, money::Decimal> HighestCosts(Context& context);

// Reads --max-cost: a plain decimal amount, not negative.
Result<money::Decimal> ParseMaxCost(const std::string& text);

}  // namespace lumora::cmd

/*
 * Builds a spend report from a journal reading. The totals that compaction kept are filtered by
 * day, and each task by its exact submission time. Each one is added both to its row and to the
 * grand total. Rows sit in a std::map keyed by day or model, so copying them out leaves the vector
 * sorted by key.
 */
#include "journal/spend.hpp"

#include <map>

namespace lumora::journal {

SpendReport SummarizeSpend(const Journal::Spend& spend, std::optional<std::int64_t> since,
                           SpendBy by) {
  SpendReport report;
  std::map<std::string, SpendRow> rows;
  // Folded totals only have a day, so they are compared as YYYY-MM-DD text, which sorts like the
  // dates. With since at noon of some day, that whole day's folded totals still count.
  const std::string first_day = since ? DayOf(*since) : "";
  auto rowFor = [&](const std::string& day, const std::string& model) -> SpendRow& {
    const std::string& key = by == SpendBy::kDay ? day : model;
    SpendRow& row = rows[key];
    row.key = key;
    return row;
  };
  for (const Folded& folded : spend.folded) {
    if (since && folded.day < first_day) continue;
    SpendRow& row = rowFor(folded.day, folded.model);
    row.tasks += folded.tasks;
    row.priced += folded.priced;
    report.tasks += folded.tasks;
    report.priced += folded.priced;
    if (folded.priced > 0) {
      row.cost.Add(folded.cost);
      report.cost.Add(folded.cost);
    }
  }
  for (const Journal::SpendTask& task : spend.tasks) {
    if (since && task.submitted_at < *since) continue;
    SpendRow& row = rowFor(DayOf(task.submitted_at), spend.models[task.model]);
    ++row.tasks;
    ++report.tasks;
    if (task.cost.empty()) continue;
    ++row.priced;
    ++report.priced;
    row.cost.Add(task.cost);
    report.cost.Add(task.cost);
  }
  report.rows.reserve(rows.size());
  for (auto& [key, row] : rows) report.rows.push_back(std::move(row));
  return report;
}

}  // namespace lumora::journal

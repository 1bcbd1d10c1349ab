#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/journal.hpp"
#include "journal/spend.hpp"
#include "money/budget.hpp"
#include "money/decimal.hpp"
#include "support/temp_dir.hpp"

namespace lumora {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

constexpr std::int64_t kDay = 86400;

// Spend never loses a task to compaction: whatever the journal dropped is in
// its folded totals, and the totals by day and by model equal the sum of
// every task ever recorded.
TEST(Spend, ACompactedJournalStillSumsEveryTaskEverRecorded) {
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  journal::Journal journal(path, journal::Limits{5, 2500});
  money::Sum all;
  std::int64_t unpriced = 0;
  const std::vector<std::string> models = {"a", "b", "c"};
  for (int i = 0; i < 60; ++i) {
    const std::string id = "t" + std::to_string(i);
    const std::int64_t at = 1'700'000'000 + (i % 4) * kDay;
    ASSERT_TRUE(journal.RecordSubmitted(id, models[i % 3], at));
    if (i % 7 == 0) {
      ++unpriced;  // failed, never priced
      ASSERT_TRUE(journal.RecordStatus(id, "failed", {}, at + 1));
      continue;
    }
    const std::string cost = "0.0" + std::to_string(1 + i % 9);
    all.Add(cost);
    ASSERT_TRUE(journal.RecordStatus(id, "completed", {"https://cdn/" + id}, at + 1, cost));
  }
  const std::string text = ReadFile(path);
  ASSERT_NE(text.find("{\"folded\":"), std::string::npos) << "the journal was never compacted";

  auto spend = journal.ReadSpend();
  ASSERT_TRUE(spend);
  EXPECT_EQ(spend->skipped_lines, 0u);
  EXPECT_LT(spend->tasks.size(), 60u);
  for (const auto by : {journal::SpendBy::kDay, journal::SpendBy::kModel}) {
    const auto report = journal::SummarizeSpend(*spend, std::nullopt, by);
    EXPECT_EQ(report.tasks, 60);
    EXPECT_EQ(report.priced, 60 - unpriced);
    EXPECT_EQ(report.cost.Text(), all.Text());
    money::Sum rows;
    std::int64_t tasks = 0;
    for (const auto& row : report.rows) {
      rows.Add(row.cost);
      tasks += row.tasks;
    }
    EXPECT_EQ(rows.Text(), all.Text());
    EXPECT_EQ(tasks, 60);
    EXPECT_EQ(report.rows.size(), by == journal::SpendBy::kDay ? 4u : 3u);
  }
  // The listing still reads the newest tasks, their costs included.
  auto listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->skipped_lines, 0u);
  ASSERT_EQ(listing->tasks.size(), 5u);
  EXPECT_EQ(listing->tasks[0].id, "t59");
  EXPECT_EQ(listing->tasks[0].cost, "0.06");
}

TEST(Spend, AJournalWrittenBeforeCostsReadsAsTasksWithoutACost) {
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  WriteFile(path,
            "{\"id\":\"t1\",\"model\":\"m\",\"submitted_at\":100}\n"
            "{\"id\":\"t1\",\"status\":\"completed\",\"urls\":[\"u\"],\"updated_at\":150}\n"
            "{\"id\":\"t2\",\"model\":\"m\",\"submitted_at\":200}\n");
  journal::Journal journal(path);
  auto spend = journal.ReadSpend();
  ASSERT_TRUE(spend);
  const auto report = journal::SummarizeSpend(*spend, std::nullopt, journal::SpendBy::kModel);
  EXPECT_EQ(report.tasks, 2);
  EXPECT_EQ(report.priced, 0);
  EXPECT_EQ(report.cost.Text(), "0");
  // A cost learnt later joins the task it belongs to, and a repeated one is not counted twice.
  ASSERT_TRUE(journal.RecordStatus("t2", "completed", {}, 300, "1.50"));
  ASSERT_TRUE(journal.RecordStatus("t2", "completed", {}, 301, "1.50"));
  spend = journal.ReadSpend();
  ASSERT_TRUE(spend);
  EXPECT_EQ(journal::SummarizeSpend(*spend, std::nullopt, journal::SpendBy::kDay).cost.Text(),
            "1.50");
  // --since counts tasks from that time on.
  EXPECT_EQ(journal::SummarizeSpend(*spend, 150, journal::SpendBy::kDay).tasks, 1);
}

// Spend scans the lines this program writes and parses any other in full;
// either way a line means what the listing makes of it.
TEST(Spend, ReadsEveryLineAsTheListingDoes) {
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  WriteFile(path,
            "{\"id\":\"a\",\"model\":\"m\",\"submitted_at\":100}\n"
            "{ \"id\" : \"b\", \"model\": \"m\\u00e9\", \"submitted_at\": 200 }\n"
            "{\"id\":\"a\",\"status\":\"completed\",\"urls\":[\"u\",\"v\"],\"cost\":\"0.5\"}\n"
            "{\"id\":\"b\",\"status\":\"completed\",\"cost\":\"1.\\u0032\",\"extra\":{\"x\":[1]}}\n"
            "{\"id\":\"c\",\"model\":\"m\",\"submitted_at\":\"300\"}\n"  // wrong type
            "{\"id\":\"d\",\"model\":\"m\",\"submitted_at\":3.5}\n"      // not an integer
            "{\"id\":\"e\",\"model\":\"m\",\"submitted_at\":010}\n"      // not JSON
            "{\"id\":\"\",\"model\":\"m\",\"submitted_at\":1}\n"         // no ID
            "{\"id\":\"f\",\"model\":[\"m\"],\"submitted_at\":1}\n"      // wrong type
            "[\"g\"]\n"
            "{\"id\":\"h\",\"model\":\"m\",\"submitted_at\":400,\"cost\":\"2\"}\n"
            "{\"id\":\"h\",\"urls\":\"u\"}\n"  // wrong type
            "{\"id\":\"i\",\"model\":\"m\",\"submitted_at\":-5}trailing\n"
            "{\"id\":\"j\",\"model\":\"m\",\"submitted_at\":5,\"request_id\":\"r\"}\n"
            "{\"id\":\"k\",\"model\":\"m\",\"submitted_at\":5,\"request_id\":7}\n");
  journal::Journal journal(path);
  auto listing = journal.Read();
  auto spend = journal.ReadSpend();
  ASSERT_TRUE(listing);
  ASSERT_TRUE(spend);
  EXPECT_EQ(spend->skipped_lines, listing->skipped_lines);
  EXPECT_EQ(spend->skipped_lines, 9u);
  ASSERT_EQ(spend->tasks.size(), listing->tasks.size());
  for (std::size_t i = 0; i < spend->tasks.size(); ++i) {
    const journal::Entry& listed = listing->tasks[listing->tasks.size() - 1 - i];
    EXPECT_EQ(spend->tasks[i].cost, listed.cost) << listed.id;
    EXPECT_EQ(spend->tasks[i].submitted_at, listed.submitted_at) << listed.id;
    EXPECT_EQ(spend->models[spend->tasks[i].model], listed.model) << listed.id;
  }
  EXPECT_EQ(journal::SummarizeSpend(*spend, std::nullopt, journal::SpendBy::kDay).cost.Text(),
            "3.7");
}

TEST(Budget, ReservesTheHighestKnownCostAndRunsUnknownModelsOneAtATime) {
  using Verdict = money::Budget::Verdict;
  money::Budget budget(*money::Decimal::Parse("1.00"), *money::Decimal::Parse("0.20"));
  // Nothing known of "v": one task of it at a time, while money is left.
  EXPECT_EQ(budget.Admit("v"), Verdict::kGo);
  budget.Started("v");
  EXPECT_EQ(budget.Admit("v"), Verdict::kWait);
  budget.Ended("v", "0.30");  // 0.50 spent
  EXPECT_EQ(budget.Spent().Text(), "0.50");
  // Now known: 0.50 + 0.30 reserved + 0.30 <= 1.00, but not a third.
  EXPECT_EQ(budget.Admit("v"), Verdict::kGo);
  budget.Started("v");
  EXPECT_EQ(budget.Admit("v"), Verdict::kStop);
  // A cheaper model still fits the exact remainder.
  budget.Seen("w", "0.20");
  EXPECT_EQ(budget.Admit("w"), Verdict::kGo);
  budget.Seen("w", "0.25");  // the highest seen counts
  EXPECT_EQ(budget.Admit("w"), Verdict::kStop);
  budget.Seen("w", "not a price");
  EXPECT_EQ(budget.Expected("w")->Text(), "0.25");
  // With the limit spent, not even a model of unknown cost starts.
  budget.Ended("v", "0.50");  // 1.00 spent
  EXPECT_EQ(budget.Admit("x"), Verdict::kStop);
}

}  // namespace
}  // namespace lumora

#include "journal/journal.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace lumora::journal {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> idsOf(const Listing& listing) {
  std::vector<std::string> ids;
  for (const auto& task : listing.tasks) ids.push_back(task.id);
  return ids;
}

TEST(JournalPath, StateHomeThenHomeAndOnlyAbsolutePaths) {
  EXPECT_EQ(DefaultPath("/s", "/h"), "/s/lumora/tasks.jsonl");
  EXPECT_EQ(DefaultPath("", "/h"), "/h/.local/state/lumora/tasks.jsonl");
  EXPECT_EQ(DefaultPath("relative", "/h"), "/h/.local/state/lumora/tasks.jsonl");
  EXPECT_EQ(DefaultPath("", ""), "");
  EXPECT_EQ(DefaultPath("", "h"), "");
}

TEST(Journal, RecordsSubmissionsAndUpdatesNewestFirstWithPrivateModes) {
  TempDir dir;
  const std::string path = (dir.path() / "state/lumora/tasks.jsonl").string();
  Journal journal(path);
  ASSERT_TRUE(journal.RecordSubmitted("t1", "m1", 100));
  ASSERT_TRUE(journal.RecordSubmitted("t2", "m2", 200));
  ASSERT_TRUE(journal.RecordStatus("t1", "completed", {"https://cdn/a.mp4"}, 150));
  ASSERT_TRUE(journal.RecordStatus("t9", "failed", {}, 160));  // unknown: not listed
  ASSERT_TRUE(journal.RecordStatus("t2", "in_progress", {}, 210));

  EXPECT_EQ(ReadFile(path),
            "{\"id\":\"t1\",\"model\":\"m1\",\"submitted_at\":100}\n"
            "{\"id\":\"t2\",\"model\":\"m2\",\"submitted_at\":200}\n"
            "{\"id\":\"t1\",\"status\":\"completed\",\"urls\":[\"https://cdn/a.mp4\"],"
            "\"updated_at\":150}\n"
            "{\"id\":\"t9\",\"status\":\"failed\",\"updated_at\":160}\n"
            "{\"id\":\"t2\",\"status\":\"in_progress\",\"updated_at\":210}\n");
  auto listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->skipped_lines, 0u);
  ASSERT_EQ(idsOf(*listing), (std::vector<std::string>{"t2", "t1"}));
  const Entry& t1 = listing->tasks[1];
  EXPECT_EQ(t1.model, "m1");
  EXPECT_EQ(t1.submitted_at, 100);
  EXPECT_EQ(t1.status, "completed");
  EXPECT_EQ(t1.urls, std::vector<std::string>{"https://cdn/a.mp4"});
  EXPECT_EQ(t1.updated_at, 150);
  EXPECT_EQ(listing->tasks[0].status, "in_progress");

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "state/lumora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Journal, ReadsWhatItCanAndCountsWhatItSkipped) {
  TempDir dir;
  const auto path = dir.path() / "tasks.jsonl";
  WriteFile(path,
            "{\"id\":\"a\",\"model\":\"m\",\"submitted_at\":1}\n"
            "not json\n"
            "[1,2]\n"
            "{\"id\":\"\",\"model\":\"m\",\"submitted_at\":2}\n"
            "{\"id\":\"b\",\"model\":7,\"submitted_at\":2}\n"
            "{\"id\":\"f\",\"model\":\"m\",\"submitted_at\":18446744073709551615}\n"
            "\n" +
                std::string(kMaxLineBytes + 10, 'x') +
                "\n"
                "{\"id\":\"c\",\"model\":\"m\",\"submitted_at\":3}\n"
                "{\"id\":\"d\",\"model\":\"m\",\"subm");  // torn by a crash
  Journal journal(path.string());
  auto listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(listing->skipped_lines, 7u);

  // The next record starts on a line of its own, after the torn one.
  ASSERT_TRUE(journal.RecordSubmitted("e", "m", 4));
  listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"e", "c", "a"}));
}

TEST(Journal, MissingIsEmptyAndADirectoryFailsBothWays) {
  TempDir dir;
  Journal missing((dir.path() / "none/tasks.jsonl").string());
  auto listing = missing.Read();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->tasks.empty());

  const auto path = dir.path() / "tasks.jsonl";
  std::filesystem::create_directories(path);
  Journal journal(path.string());
  auto read = journal.Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "open " + path.string() + ": is a directory");
  auto written = journal.RecordSubmitted("t", "m", 1);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "open " + path.string() + ": is a directory");
}

TEST(Journal, CompactsToTheNewestTasksWithTheirStatus) {
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  Journal journal(path, Limits{3, 400});
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(journal.RecordSubmitted("t" + std::to_string(i), "m", i));
    ASSERT_TRUE(journal.RecordStatus("t" + std::to_string(i), "completed", {"u"}, 10 + i));
  }
  auto listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"t6", "t5", "t4"}));
  EXPECT_EQ(listing->tasks[2].status, "completed");
  EXPECT_LE(std::filesystem::file_size(path), 400u);
  // Nothing but the journal itself stays in the directory.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
  }
  EXPECT_EQ(files, 1u);

  ASSERT_TRUE(journal.Compact());
  EXPECT_EQ(ReadFile(path),
            "{\"id\":\"t4\",\"model\":\"m\",\"submitted_at\":4,\"status\":\"completed\",\"urls\":"
            "[\"u\"],\"updated_at\":14}\n"
            "{\"id\":\"t5\",\"model\":\"m\",\"submitted_at\":5,\"status\":\"completed\",\"urls\":"
            "[\"u\"],\"updated_at\":15}\n"
            "{\"id\":\"t6\",\"model\":\"m\",\"submitted_at\":6,\"status\":\"completed\",\"urls\":"
            "[\"u\"],\"updated_at\":16}\n");
}

}  // namespace
}  // namespace lumora::journal

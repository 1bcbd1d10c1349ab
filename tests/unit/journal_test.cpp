/*
 * Exercises the append-only task journal against real files in a temporary directory. Each record
 * is written as one JSON line. Read folds the submission and status lines for an id into one entry
 * and returns a newest-first listing that counts the lines it could not use. Compact rewrites the
 * file to the newest tasks plus folded counts, and appends also compact on their own once past the
 * limits. The tests pin the exact bytes written, the private file and directory modes, how damaged
 * or oversized lines are skipped, and that an append blocks while another open file holds an
 * exclusive flock on the journal's directory.
 */
#include "journal/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace lumora::journal {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Flattens a listing to its ids in listing order, so one comparison checks both which tasks were
// kept and their newest-first order.
std::vector<std::string> idsOf(const Listing& listing) {
  std::vector<std::string> ids;
  for (const auto& task : listing.tasks) ids.push_back(task.id);
  return ids;
}

// The first argument is used as a state directory and the second as a home with .local/state
// added, each only when absolute; "relative" falls through to home, and with neither absolute the
// result is empty.
TEST(JournalPath, StateHomeThenHomeAndOnlyAbsolutePaths) {
  EXPECT_EQ(DefaultPath("/s", "/h"), "/s/lumora/tasks.jsonl");
  EXPECT_EQ(DefaultPath("", "/h"), "/h/.local/state/lumora/tasks.jsonl");
  EXPECT_EQ(DefaultPath("relative", "/h"), "/h/.local/state/lumora/tasks.jsonl");
  EXPECT_EQ(DefaultPath("", ""), "");
  EXPECT_EQ(DefaultPath("", "h"), "");
}

TEST(Journal, RecordsSubmissionsAndUpdatesNewestFirstWithPrivateModes) {
  TempDir dir;
  // The state/lumora directories do not exist yet; the first write has to create them, and their
  // mode is checked at the end.
  const std::string path = (dir.path() / "state/lumora/tasks.jsonl").string();
  Journal journal(path);
  ASSERT_TRUE(journal.RecordSubmitted("t1", "m1", 100));
  ASSERT_TRUE(journal.RecordSubmitted("t2", "m2", 200));
  ASSERT_TRUE(journal.RecordStatus("t1", "completed", {"https://cdn/a.mp4"}, 150));
  // The line is still appended, but Read lists only submitted ids, so t9 never appears.
  ASSERT_TRUE(journal.RecordStatus("t9", "failed", {}, 160));  // unknown: not listed
  ASSERT_TRUE(journal.RecordStatus("t2", "in_progress", {}, 210));

  // An empty url list leaves "urls" out of a status line entirely rather than writing an empty
  // array.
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
  // t2 was submitted after t1, so it leads even though t1 carries the older status change.
  ASSERT_EQ(idsOf(*listing), (std::vector<std::string>{"t2", "t1"}));
  // t1's status line has been merged into its submission entry, so one Entry holds model,
  // submission time, status, urls and update time together.
  const Entry& t1 = listing->tasks[1];
  EXPECT_EQ(t1.model, "m1");
  EXPECT_EQ(t1.submitted_at, 100);
  EXPECT_EQ(t1.status, "completed");
  EXPECT_EQ(t1.urls, std::vector<std::string>{"https://cdn/a.mp4"});
  EXPECT_EQ(t1.updated_at, 150);
  EXPECT_EQ(listing->tasks[0].status, "in_progress");

  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The file is owner-only (0600) and the directory the journal created is owner-only (0700).
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "state/lumora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Journal, ReadsWhatItCanAndCountsWhatItSkipped) {
  TempDir dir;
  const auto path = dir.path() / "tasks.jsonl";
  // Tracing the skips: "not json", the array, the empty id, the numeric model, the submitted_at
  // past int64, the over-long x line and the torn last line make 7; the blank line is not counted.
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
  // Only a and c survive, listed newest first.
  EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(listing->skipped_lines, 7u);

  // The next record starts on a line of its own, after the torn one.
  ASSERT_TRUE(journal.RecordSubmitted("e", "m", 4));
  // Had the append been glued onto the torn "d" fragment, e would have been lost with it; e being
  // listed shows the write began on a fresh line.
  listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"e", "c", "a"}));
}

TEST(Journal, MissingIsEmptyAndADirectoryFailsBothWays) {
  TempDir dir;
  Journal missing((dir.path() / "none/tasks.jsonl").string());
  // A missing file, even under a missing directory, reads as an empty listing rather than an
  // error.
  auto listing = missing.Read();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->tasks.empty());

  const auto path = dir.path() / "tasks.jsonl";
  // A directory at the journal's own path makes reading and appending fail with the same open
  // error text.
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
  // With these limits, twelve appends leave only the three newest tasks and a file of at most 400
  // bytes, so compaction already ran during the writes.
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
  // Counting directory entries shows compaction leaves no temporary or backup file beside the
  // journal.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    ++files;
  }
  EXPECT_EQ(files, 1u);

  // After this, the file holds one folded line counting the three dropped tasks for their day
  // (submitted_at 1 to 3 falls on 1970-01-01) and model, then each kept task as one merged line,
  // oldest first.
  ASSERT_TRUE(journal.Compact());
  // The tasks it dropped stay counted, by day and model.
  EXPECT_EQ(ReadFile(path),
            "{\"folded\":{\"day\":\"1970-01-01\",\"model\":\"m\",\"tasks\":3,\"priced\":0}}\n"
            "{\"id\":\"t4\",\"model\":\"m\",\"submitted_at\":4,\"status\":\"completed\",\"urls\":"
            "[\"u\"],\"updated_at\":14}\n"
            "{\"id\":\"t5\",\"model\":\"m\",\"submitted_at\":5,\"status\":\"completed\",\"urls\":"
            "[\"u\"],\"updated_at\":15}\n"
            "{\"id\":\"t6\",\"model\":\"m\",\"submitted_at\":6,\"status\":\"completed\",\"urls\":"
            "[\"u\"],\"updated_at\":16}\n");
}

// The key that makes a submission happen at most once must outlive a
// compaction, or a repeated request would be paid for twice.
TEST(Journal, RequestIdsAreReadBackAndSurviveCompaction) {
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  // Room for both tasks, so compaction here only merges lines and drops nothing.
  Journal journal(path, Limits{2, 1 << 20});
  ASSERT_TRUE(journal.RecordSubmitted("t1", "m", 1, "req-1"));
  ASSERT_TRUE(journal.RecordSubmitted("t2", "m", 2));
  ASSERT_TRUE(journal.RecordStatus("t1", "completed", {"u"}, 3));
  ASSERT_TRUE(journal.Compact());
  // t1's request_id sits inside its merged line, while t2, submitted without one, has no
  // request_id member at all.
  EXPECT_EQ(ReadFile(path),
            "{\"id\":\"t1\",\"model\":\"m\",\"submitted_at\":1,\"request_id\":\"req-1\","
            "\"status\":\"completed\",\"urls\":[\"u\"],\"updated_at\":3}\n"
            "{\"id\":\"t2\",\"model\":\"m\",\"submitted_at\":2}\n");
  auto listing = journal.Read();
  ASSERT_TRUE(listing);
  ASSERT_EQ(idsOf(*listing), (std::vector<std::string>{"t2", "t1"}));
  EXPECT_EQ(listing->tasks[0].request_id, "");
  EXPECT_EQ(listing->tasks[1].request_id, "req-1");
  // A request_id of the wrong type makes the line no journal record.
  WriteFile(path, "{\"id\":\"t3\",\"model\":\"m\",\"submitted_at\":1,\"request_id\":7}\n");
  listing = journal.Read();
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->tasks.empty());
  EXPECT_EQ(listing->skipped_lines, 1u);
}

TEST(Journal, CompactionKeepsTheFilePrivate) {
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  Journal journal(path, Limits{2, 200});
  // Enough lines to pass the size limit: the writes compact on their own.
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(journal.RecordSubmitted("t" + std::to_string(i), "m", i));
  }
  // Five submissions under a 200-byte cap already forced at least one compaction, and the
  // rewritten file is still 0600.
  EXPECT_LE(std::filesystem::file_size(path), 200u);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An explicit Compact rewrites the file again, and the mode must still come out 0600.
  ASSERT_TRUE(journal.Compact());
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Journal, TheLineCapCountsTheWholeLineHoweverManyReadsItTakes) {
  // Every line here is a well-formed submission: only its length decides.
  const auto submission = [](const std::string& id, std::size_t bytes) {
    // Pads the model value so the line is exactly `bytes` long while staying valid JSON; every
    // case here is far longer than head and tail together, so the subtraction stays positive.
    const std::string head = "{\"id\":\"" + id + "\",\"model\":\"";
    const std::string tail = "\",\"submitted_at\":1}";
    return head + std::string(bytes - head.size() - tail.size(), 'm') + tail;
  };
  // A line of exactly kMaxLineBytes is listed; one byte more is skipped and counted once, and a
  // line three caps long is still one skip, not three.
  const struct {
    const char* name;
    std::size_t bytes;
    bool listed;
  } cases[] = {
      {"at the cap", kMaxLineBytes, true},
      {"one byte over", kMaxLineBytes + 1, false},
      {"several times over", 3 * kMaxLineBytes + 17, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "tasks.jsonl";
    // A short line first, so that the long one starts inside a read and
    // ends in a later one.
    WriteFile(path, "{\"id\":\"a\",\"model\":\"m\",\"submitted_at\":1}\n" +
                        submission("big", c.bytes) +
                        "\n{\"id\":\"c\",\"model\":\"m\",\"submitted_at\":3}\n");
    // A fresh Journal on a fresh file per case, so no case sees another's lines or skip count.
    auto listing = Journal(path.string()).Read();
    ASSERT_TRUE(listing) << c.name;
    if (c.listed) {
      EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"c", "big", "a"})) << c.name;
      EXPECT_EQ(listing->skipped_lines, 0u) << c.name;
    } else {
      EXPECT_EQ(idsOf(*listing), (std::vector<std::string>{"c", "a"})) << c.name;
      EXPECT_EQ(listing->skipped_lines, 1u) << c.name;
    }
  }
}

TEST(Journal, AnAppendWaitsWhileAnotherHolderHasTheLock) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string path = (dir.path() / "tasks.jsonl").string();
  Journal journal(path);
  ASSERT_TRUE(journal.RecordSubmitted("t1", "m", 1));

  // Another process's lock: flock conflicts between open files, even in one process.
  const int held = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // Atomic because the writer thread sets it while the main thread reads it.
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    EXPECT_TRUE(journal.RecordSubmitted("t2", "m", 2));
    returned = true;
  });
  // Well within any bound the wait may have.
  std::this_thread::sleep_for(700ms);
  // Both observations are taken before unlocking, so they reflect only the locked period.
  const bool returned_while_held = returned.load();
  const std::string while_held = ReadFile(path);
  ::flock(held, LOCK_UN);
  ::close(held);
  // Joined only after the unlock; joining first would hang for as long as the append keeps
  // waiting.
  writer.join();

  EXPECT_FALSE(returned_while_held);
  EXPECT_EQ(while_held.find("\"t2\""), std::string::npos) << while_held;
  // Once the lock is released, the blocked append completes and t2 reaches the file.
  EXPECT_NE(ReadFile(path).find("\"t2\""), std::string::npos);
}

}  // namespace
}  // namespace lumora::journal

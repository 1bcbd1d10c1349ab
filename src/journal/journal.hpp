#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// The local record of submitted generation tasks, so that a task stays
// findable after the terminal that started it is gone. One JSON object per
// line in `tasks.jsonl`: a submission line (id, model, submit time) and later
// update lines (status, output URLs). Parameters are never stored: prompts may
// be private. Every write is one whole line appended under an exclusive
// `flock` on the journal's directory, so concurrent processes interleave
// safely; the file is compacted atomically to the newest tasks.
namespace lumora::journal {

// How many tasks a compaction keeps, and how many a reading holds at most.
inline constexpr std::size_t kMaxTasks = 1000;

// Lines longer than this are skipped unread.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// One task as the journal knows it.
struct Entry {
  std::string id;
  std::string model;
  std::int64_t submitted_at = 0;  // Unix seconds
  std::string status;             // empty until a status was learnt
  std::vector<std::string> urls;  // the output URLs once known
  std::int64_t updated_at = 0;    // Unix seconds of the last status; 0 when none
  std::string cost;               // as the service wrote it; empty until known
  std::string request_id;         // the submitter's at-most-once key; empty when none
};

// What compaction keeps of the tasks it drops: their number and spend per
// day (UTC, of the submission) and model. The cost is an exact decimal text.
struct Folded {
  std::string day;  // YYYY-MM-DD
  std::string model;
  std::int64_t tasks = 0;
  std::int64_t priced = 0;  // of them, the tasks whose cost was known
  std::string cost;         // their summed cost; empty when none was known
};

// The UTC day of a Unix time, as YYYY-MM-DD.
std::string DayOf(std::int64_t unix_seconds);

// Whether the status is final ("completed" or "failed").
bool IsFinal(std::string_view status);

// What a reading found: the tasks newest first, and how many lines it could
// not use (torn, too long, not a journal record).
struct Listing {
  std::vector<Entry> tasks;
  std::vector<Folded> folded;  // what earlier compactions dropped
  std::size_t skipped_lines = 0;
};

// Sizes a journal works with; tests shrink them.
struct Limits {
  std::size_t max_tasks = kMaxTasks;
  // A write that leaves the file larger than this compacts it.
  std::uint64_t compact_above_bytes = 4u << 20;
};

// `<state home>/lumora/tasks.jsonl`, where the state home is `xdg_state_home`
// when it is an absolute path, else `<home>/.local/state`; empty when neither
// gives an absolute path.
std::string DefaultPath(std::string_view xdg_state_home, std::string_view home);

class Journal {
 public:
  explicit Journal(std::string path, Limits limits = {})
      : path_(std::move(path)), limits_(limits) {}

  const std::string& Path() const { return path_; }

  // Writes wait at most this long for another process's lock, then fail
  // with kTimeout; unset (the default): as long as it takes.
  void SetLockWait(std::optional<std::chrono::milliseconds> most) { lock_wait_ = most; }

  // Appends the submission of a task. Creates the directory (0700) and the
  // file (0600) when missing. Fails with the step's text ("open PATH: ...").
  // A `request_id` is kept with it (compaction too).
  Status RecordSubmitted(const std::string& id, const std::string& model,
                         std::int64_t submitted_at, const std::string& request_id = "");

  // Appends what was learnt about a task: its status and output URLs. Nothing
  // is written when the journal does not exist yet; an update for a task the
  // journal does not hold is kept but never listed.
  // The cost, when given, is the service's text as it came.
  Status RecordStatus(const std::string& id, const std::string& status,
                      const std::vector<std::string>& urls, std::int64_t updated_at,
                      const std::string& cost = "");

  // Reads the tasks, newest first, at most Limits::max_tasks of them. A
  // missing file is an empty listing; a file that cannot be opened or read
  // fails with "open PATH: ..." / "read PATH: ...".
  Result<Listing> Read() const;

  // The same from the last `max_bytes` of the file only (the line they begin
  // inside is left out): the newest tasks, in a time that does not grow with
  // the file, for shell completion.
  Result<Listing> ReadNewest(std::uint64_t max_bytes) const;

  // Every task the file holds, for spend: none is left out however many
  // there are, and only what spend needs is kept of each (no URLs), with the
  // totals earlier compactions folded. A missing file is empty.
  struct SpendTask {
    std::uint32_t model = 0;  // index into models
    std::int64_t submitted_at = 0;
    bool final = false;
    std::string cost;
  };
  struct Spend {
    std::vector<std::string> models;
    std::vector<SpendTask> tasks;  // in the order of their submission
    std::vector<Folded> folded;
    std::size_t skipped_lines = 0;
  };
  Result<Spend> ReadSpend() const;

  // Rewrites the file atomically with the newest Limits::max_tasks tasks, one
  // line each, after one line per day and model that totals the tasks left
  // out (and what earlier compactions totalled). Writes call it when the file
  // has grown past its limit.
  Status Compact();

 private:
  Status append(std::string line, bool create);
  Status compactLocked();  // under the directory lock
  // 0 for tail_bytes: the whole file; 0 for max_tasks: no limit.
  Result<Listing> read(std::uint64_t tail_bytes, std::size_t max_tasks) const;

  std::string path_;
  Limits limits_;
  std::optional<std::chrono::milliseconds> lock_wait_;
};

}  // namespace lumora::journal

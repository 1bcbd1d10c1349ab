#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "money/decimal.hpp"
#include "platform/mask.hpp"
#include "platform/result.hpp"

// The results file of `batch`: an append-only JSON Lines log that is both the
// report and the state a later run resumes from. Each line is one event of
// one task line: submitting, submitted, then one final record.
namespace lumora::batch {

enum class State {
  kSubmitting,  // written before the submission is sent
  kSubmitted,   // the service gave the task ID
  kSucceeded,
  kFailed,
  kTimedOut,
  kInvalid,
  // Not created, sent again by the next run without asking: the service
  // refused the submission (429, or 503 with Retry-After) ...
  kRefused,
  // ... or it never left the client (no connection could be made).
  kNotSent,
};

std::string_view StateName(State state);
std::optional<State> StateFromName(std::string_view name);

// True for the records that end a line's run.
bool IsFinal(State state);

struct Record {
  std::string id;
  std::int64_t line = 0;
  State status = State::kSubmitting;
  std::string task_id;               // once known
  std::vector<std::string> outputs;  // succeeded: the output URLs
  std::vector<std::string> saved;    // succeeded with --save: the files written
  std::string error;                 // failed and invalid: the reason; else a save failure
  std::string cost;                  // succeeded: what the service charged, as it wrote it
};

// The record as one compact JSON line, without the newline. Members: id,
// line, status, task_id (when known), outputs, saved, error and cost (when set).
std::string RecordLine(const Record& record);

// The record as it is shown and written: its error with the credentials of
// `secrets` masked. The IDs and outputs stay as they are, since they are the
// state a later run resumes from and the result that was paid for.
Record MaskSecrets(Record record, const mask::Secrets& secrets);

// Reads one line of the file; fails with the reason.
Result<Record> ParseRecord(std::string_view text);

// A results line longer than this is unreadable.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{16} << 20;

// What an earlier run left for one id: its last record's status and line,
// and the last task ID it recorded.
struct Prior {
  State status = State::kSubmitting;
  std::int64_t line = 0;
  std::string task_id;
};

struct Loaded {
  std::unordered_map<std::string, Prior> by_id;
  // The bytes of the file that hold whole records; a torn last line lies beyond.
  std::uint64_t keep_bytes = 0;
  // Set when a torn last line was found: the warning to show.
  std::string torn;
  // The last record is whole but lacks its newline.
  bool needs_newline = false;
  // The costs of the final records: what earlier runs of this file spent.
  money::Sum spent;
};

// Reads the results file at `path`; a missing file gives an empty state. A
// last line without its newline that is the start of a record cut off in
// mid-write is set aside with a warning; any other unreadable line fails
// with "PATH line N: reason", and so does a file that is not a regular file.
Result<Loaded> LoadResults(const std::string& path);

// The same for a file already open (read from its start).
Result<Loaded> LoadResults(int fd, const std::string& path);

// The results file of one run: locked for the whole run, then appended to.
class ResultsFile {
 public:
  // Opens `path`, creating it (0644) when missing, without blocking on a
  // FIFO; fails unless it is a regular file, and fails with
  // "results file PATH is in use by another lumora batch" when another
  // process holds it. `created` tells whether it had to be made.
  static Result<ResultsFile> Lock(const std::string& path, bool* created = nullptr);

  // Reads what earlier runs recorded (see LoadResults).
  Result<Loaded> Load() const { return LoadResults(fd_, path_); }

  // Makes the file ready for appending: cuts a torn last line off at
  // `keep_bytes` and adds a missing newline.
  Status Prepare(const Loaded& loaded);

  // The file's device and inode, to tell it from the input.
  std::pair<std::uint64_t, std::uint64_t> Identity() const;

  // Opens `path` for appending, creating it (0644) when missing; first cuts
  // a torn last line off at `keep_bytes` and adds a missing newline.
  static Result<ResultsFile> Open(const std::string& path, const Loaded& loaded);
  ResultsFile(ResultsFile&& other) noexcept;
  ResultsFile& operator=(ResultsFile&&) = delete;
  ~ResultsFile();

  // Records are written from here on with the credentials of `secrets`
  // (which must outlive the file) masked.
  void SetSecrets(const mask::Secrets* secrets) { secrets_ = secrets; }

  // Writes the record as one line in one write; with `sync` it is also on
  // disk (fsync) when this returns.
  Status Append(const Record& record, bool sync);

  // Puts everything appended so far on disk.
  Status Sync();

  const std::string& path() const { return path_; }

 private:
  ResultsFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
  const mask::Secrets* secrets_ = nullptr;
};

}  // namespace lumora::batch

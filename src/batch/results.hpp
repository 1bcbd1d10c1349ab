#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
};

// The record as one compact JSON line, without the newline. Members: id,
// line, status, task_id (when known), outputs, saved and error (when set).
std::string RecordLine(const Record& record);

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
};

// Reads the results file at `path`; a missing file gives an empty state. A
// last line without its newline that does not read as a record (a crash in
// mid-write) is set aside with a warning; any other unreadable line fails
// with "PATH line N: reason".
Result<Loaded> LoadResults(const std::string& path);

// The open results file, appended to.
class ResultsFile {
 public:
  // Opens `path` for appending, creating it (0644) when missing; first cuts
  // a torn last line off at `keep_bytes` and adds a missing newline.
  static Result<ResultsFile> Open(const std::string& path, const Loaded& loaded);
  ResultsFile(ResultsFile&& other) noexcept;
  ResultsFile& operator=(ResultsFile&&) = delete;
  ~ResultsFile();

  // Writes the record as one line in one write; with `sync` it is also on
  // disk (fsync) when this returns.
  Status Append(const Record& record, bool sync);

  const std::string& path() const { return path_; }

 private:
  ResultsFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

}  // namespace lumora::batch

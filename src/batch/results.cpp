/*
 * Writes and reads the batch results log. RecordLine and ParseRecord convert between a Record and
 * one compact JSON line, and both use the kNames table for state names. LoadResults scans the file
 * byte by byte and folds each record into a per-id Prior. It also tracks keep_bytes, the length of
 * the prefix that ends in a whole record, so that a torn last line can be cut off. A run takes the
 * exclusive flock in ResultsFile::Lock and reads through the same descriptor with Load. Prepare
 * then truncates to keep_bytes and adds a missing newline, and Append writes masked records
 * through O_APPEND.
 */
#include "batch/results.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "platform/format.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"

namespace lumora::batch {
namespace {

// One table serves StateName and StateFromName. The texts are what results files hold, and
// ParseRecord refuses any status text not listed here.
constexpr std::pair<State, std::string_view> kNames[] = {
    {State::kSubmitting, "submitting"}, {State::kSubmitted, "submitted"},
    {State::kSucceeded, "succeeded"},   {State::kFailed, "failed"},
    {State::kTimedOut, "timed_out"},    {State::kInvalid, "invalid"},
    {State::kRefused, "refused"},       {State::kNotSent, "not_sent"},
};

// "outputs" and "saved" must be arrays of strings; an empty array gives an empty list.
Result<std::vector<std::string>> stringList(const nlohmann::json& value, const char* name) {
  if (!value.is_array()) return Fail(std::string("\"") + name + "\" is not an array");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return Fail(std::string("\"") + name + "\" holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// write may take fewer bytes than asked, so the rest goes out in further calls. An interrupted
// call is retried, and any other error ends the loop with part of the data already written.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Every record line starts so (see RecordLine).
constexpr std::string_view kRecordStart = "{\"id\":\"";

// Closing the FILE also closes the duplicated descriptor that fdopen took over.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string_view StateName(State state) {
  for (const auto& [value, name] : kNames) {
    if (value == state) return name;
  }
  // Every State is in the table, so the empty name is returned only for a value outside the enum.
  return "";
}

std::optional<State> StateFromName(std::string_view name) {
  for (const auto& [value, text] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// Timed-out, refused and not-sent records are not final, so they leave the line for a later run.
// LoadResults sums costs only for final records.
bool IsFinal(State state) {
  return state == State::kSucceeded || state == State::kFailed || state == State::kInvalid;
}

std::string RecordLine(const Record& record) {
  json::Writer writer(/*indent=*/false);
  writer.BeginObject();
  writer.Key("id");
  writer.String(record.id);
  writer.Key("line");
  writer.Int(record.line);
  writer.Key("status");
  writer.String(StateName(record.status));
  if (!record.task_id.empty()) {
    writer.Key("task_id");
    writer.String(record.task_id);
  }
  // "outputs" is written for every succeeded record, even as an empty array, and only for those.
  // "saved", "error" and "cost" are written whenever they are non-empty, whatever the status.
  if (record.status == State::kSucceeded) {
    writer.Key("outputs");
    writer.BeginArray();
    for (const auto& url : record.outputs) writer.String(url);
    writer.EndArray();
  }
  if (!record.saved.empty()) {
    writer.Key("saved");
    writer.BeginArray();
    for (const auto& path : record.saved) writer.String(path);
    writer.EndArray();
  }
  if (!record.error.empty()) {
    writer.Key("error");
    writer.String(record.error);
  }
  if (!record.cost.empty()) {
    writer.Key("cost");
    writer.String(record.cost);
  }
  writer.EndObject();
  // Only texts and integers: the writer cannot fail here.
  return std::move(writer).Finish().value_or("");
}

// Required members are a non-empty string id, an integer line that fits int64 and a known status.
// Submitted and timed-out records must also carry a task_id, since a later run polls that task. A
// non-string error or cost is ignored, while a wrong type for task_id, outputs or saved fails.
Result<Record> ParseRecord(std::string_view text) {
  auto parsed = json::ParseAnswer(text);
  if (!parsed) return Fail("not valid JSON: " + parsed.error().text());
  if (!parsed->is_object()) return Fail("not a JSON object");
  const nlohmann::json& object = *parsed;
  Record record;
  const auto id = object.find("id");
  if (id == object.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return Fail("no \"id\"");
  }
  record.id = id->get<std::string>();
  const auto line = object.find("line");
  if (line == object.end() || !json::FitsInt64(*line)) return Fail("no \"line\"");
  record.line = line->get<std::int64_t>();
  const auto status = object.find("status");
  if (status == object.end() || !status->is_string()) return Fail("no \"status\"");
  const auto state = StateFromName(status->get_ref<const std::string&>());
  if (!state) return Fail("unknown status " + format::Quote(status->get<std::string>()));
  record.status = *state;
  if (const auto task_id = object.find("task_id"); task_id != object.end()) {
    if (!task_id->is_string()) return Fail("\"task_id\" is not a string");
    record.task_id = task_id->get<std::string>();
  }
  if ((record.status == State::kSubmitted || record.status == State::kTimedOut) &&
      record.task_id.empty()) {
    return Fail("a " + std::string(StateName(record.status)) + " record without \"task_id\"");
  }
  if (const auto outputs = object.find("outputs"); outputs != object.end()) {
    auto list = stringList(*outputs, "outputs");
    if (!list) return Fail(std::move(list).error());
    record.outputs = std::move(*list);
  }
  if (const auto saved = object.find("saved"); saved != object.end()) {
    auto list = stringList(*saved, "saved");
    if (!list) return Fail(std::move(list).error());
    record.saved = std::move(*list);
  }
  if (const auto error = object.find("error"); error != object.end() && error->is_string()) {
    record.error = error->get<std::string>();
  }
  if (const auto cost = object.find("cost"); cost != object.end() && cost->is_string()) {
    record.cost = cost->get<std::string>();
  }
  return record;
}

Result<Loaded> LoadResults(const std::string& path) {
  // Not blocking on a FIFO: it is refused as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A missing file means a first run: an empty Loaded with keep_bytes 0.
    if (errno == ENOENT) return Loaded{};
    return Fail("open " + path + ": " + fs::ErrnoText(errno));
  }
  // The overload reads through its own duplicate, so fd is closed here whatever the result.
  auto loaded = LoadResults(fd, path);
  ::close(fd);
  return loaded;
}

Result<Loaded> LoadResults(int fd, const std::string& path) {
  Loaded loaded;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail("stat " + path + ": " + fs::ErrnoText(errno));
  if (S_ISDIR(info.st_mode)) return Fail("open " + path + ": is a directory");
  if (!S_ISREG(info.st_mode)) return Fail("open " + path + ": not a regular file");
  // The FILE is built on a duplicate, so closing it leaves fd open. ResultsFile::Load needs this,
  // because the same descriptor is appended to afterwards.
  const int copy = ::dup(fd);
  if (copy < 0) return Fail("open " + path + ": " + fs::ErrnoText(errno));
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(copy, "rb"));
  if (!file) {
    ::close(copy);
    return Fail("open " + path + ": " + fs::ErrnoText(errno));
  }
  // fd may be positioned anywhere, and the duplicate shares its offset, so reading starts from a
  // rewind.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return Fail("read " + path + ": " + fs::ErrnoText(errno));
  }
  std::string text;
  std::uint64_t offset = 0;  // where `text` began
  std::int64_t number = 0;
  bool too_long = false;
  // ended says whether a newline closed the line. After a good record, keep_bytes covers its text
  // and newline: a 40-byte record at offset 100 ending in '\n' gives 141.
  const auto take = [&](bool ended) -> Status {
    ++number;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    if (too_long) return Fail(where + "longer than " + std::to_string(kMaxRecordBytes) + " bytes");
    auto record = ParseRecord(text);
    if (!record) {
      // Only the start of a record of ours, cut off in mid-write, is torn:
      // anything else means the file is not a results file.
      if (ended || !text.starts_with(kRecordStart)) return Fail(where + record.error().text());
      // Only the final unterminated line can reach here, because take(false) is called just once,
      // after the loop. Prepare then cuts the file at keep_bytes.
      loaded.torn = where + "an incomplete last record (" + record.error().text() + "); ignored";
      return {};
    }
    // Every final record's cost is added, even when the same id has several final records.
    if (IsFinal(record->status)) loaded.spent.Add(record->cost);
    // try_emplace creates an empty Prior for an unseen id; fresh tells whether it was new.
    auto [at, fresh] = loaded.by_id.try_emplace(record->id);
    Prior& prior = at->second;
    // An invalid record never hides what an earlier run did with the id.
    if (record->status == State::kInvalid && !fresh && prior.status != State::kInvalid) {
      // The ignored invalid record is still whole, so keep_bytes moves past it and Prepare does
      // not cut it off.
      loaded.keep_bytes = offset + text.size() + (ended ? 1 : 0);
      loaded.needs_newline = !ended;
      return {};
    }
    prior.status = record->status;
    prior.line = record->line;
    // A record without a task_id keeps the one given earlier. For example, a failed record after a
    // submitted one still leaves that task ID.
    if (!record->task_id.empty()) prior.task_id = std::move(record->task_id);
    // A fresh submission starts without the task of the one before it.
    if (record->status == State::kSubmitting) prior.task_id.clear();
    loaded.keep_bytes = offset + text.size() + (ended ? 1 : 0);
    loaded.needs_newline = !ended;
    return {};
  };
  int c;
  std::uint64_t position = 0;
  while ((c = std::getc(file.get())) != EOF) {
    ++position;
    if (c == '\n') {
      // A too-long line reaches take even though its text was emptied, so it fails instead of
      // passing as blank.
      if (too_long || !format::TrimSpace(text).empty()) {
        LUMORA_TRY(take(true));
      } else {
        ++number;  // a blank line holds nothing to resume
        loaded.keep_bytes = position;
      }
      text.clear();
      too_long = false;
      // position counts the bytes consumed, newline included, so it is where the next line begins.
      offset = position;
      continue;
    }
    if (too_long) continue;
    // Past kMaxRecordBytes the text is dropped and the rest of the line is only read through,
    // which keeps memory bounded. take then reports the line as too long.
    if (text.size() >= kMaxRecordBytes) {
      too_long = true;
      text.clear();
      continue;
    }
    text.push_back(static_cast<char>(c));
  }
  // A read error fails the whole load, so a partial read is never taken for a torn end.
  if (std::ferror(file.get())) return Fail("read " + path + ": " + fs::ErrnoText(errno));
  // A last line without a newline goes through take with ended false, where it may count as torn.
  if (!text.empty() || too_long) LUMORA_TRY(take(false));
  return loaded;
}

Record MaskSecrets(Record record, const mask::Secrets& secrets) {
  if (!secrets.Empty()) record.error = secrets.Apply(record.error);
  return record;
}

Result<ResultsFile> ResultsFile::Lock(const std::string& path, bool* created) {
  // O_NONBLOCK keeps open from hanging on a FIFO. Creation uses O_EXCL, and if another process
  // creates the file in between, it is reopened. So made is true only for the process that created
  // the file.
  int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  bool made = false;
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NONBLOCK | O_CLOEXEC, 0644);
    made = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return Fail("open " + path + ": " + fs::ErrnoText(errno));
  // The descriptor is owned from here, so the destructor closes it on each failure return below.
  ResultsFile file(path, fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail("stat " + path + ": " + fs::ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) return Fail("open " + path + ": not a regular file");
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting. The lock lasts
  // until the descriptor is closed, which is when this ResultsFile is destroyed.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      return Fail("results file " + path + " is in use by another lumora batch");
    }
    return Fail("lock " + path + ": " + fs::ErrnoText(errno));
  }
  // Appends from here on; the descriptor blocks like any file's.
  if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    return Fail("open " + path + ": " + fs::ErrnoText(errno));
  }
  if (created != nullptr) *created = made;
  return file;
}

Status ResultsFile::Prepare(const Loaded& loaded) {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return Fail("stat " + path_ + ": " + fs::ErrnoText(errno));
  // Only a longer file is cut. For example, a 200-byte file whose last whole record ends at 141 is
  // truncated to 141, which drops the torn line. loaded must come from this same file for the cut
  // to fall on a record boundary.
  if (static_cast<std::uint64_t>(info.st_size) > loaded.keep_bytes) {
    if (::ftruncate(fd_, static_cast<off_t>(loaded.keep_bytes)) != 0) {
      return Fail("truncate " + path_ + ": " + fs::ErrnoText(errno));
    }
  }
  // The newline goes in before any Append, so the next record starts on its own line. With
  // O_APPEND it lands at the new end after truncation.
  if (loaded.needs_newline) {
    if (auto written = writeAll(fd_, "\n"); !written) {
      return Fail("write " + path_ + ": " + written.error().text());
    }
  }
  return {};
}

std::pair<std::uint64_t, std::uint64_t> ResultsFile::Identity() const {
  struct stat info {};
  // When fstat fails, {0, 0} is returned.
  if (::fstat(fd_, &info) != 0) return {0, 0};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Takes no flock, unlike Lock. The file type is checked only after the open.
Result<ResultsFile> ResultsFile::Open(const std::string& path, const Loaded& loaded) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + fs::ErrnoText(errno));
  ResultsFile file(path, fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail("stat " + path + ": " + fs::ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) return Fail("open " + path + ": not a regular file");
  LUMORA_TRY(file.Prepare(loaded));
  return file;
}

// The descriptor moves out and -1 is left behind, so the moved-from object's destructor closes
// nothing. The secrets pointer is copied, not owned.
ResultsFile::ResultsFile(ResultsFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      secrets_(other.secrets_) {}

ResultsFile::~ResultsFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ResultsFile::Sync() {
  if (::fdatasync(fd_) != 0) return Fail("sync " + path_ + ": " + fs::ErrnoText(errno));
  return {};
}

Status ResultsFile::Append(const Record& record, bool sync) {
  // The whole line, newline included, is built before one writeAll, so that with O_APPEND a crash
  // leaves at most one torn last line. LoadResults can recognise and set aside such a line.
  std::string line = RecordLine(secrets_ != nullptr ? MaskSecrets(record, *secrets_) : record);
  line.push_back('\n');
  if (auto written = writeAll(fd_, line); !written) {
    return Fail("write " + path_ + ": " + written.error().text());
  }
  // Without sync the record may still be only in the page cache; Sync can flush many appends at
  // once.
  if (sync && ::fdatasync(fd_) != 0) return Fail("sync " + path_ + ": " + fs::ErrnoText(errno));
  return {};
}

}  // namespace lumora::batch

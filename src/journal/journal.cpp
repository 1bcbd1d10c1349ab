/*
 * Keeps a journal of image tasks as one JSON object per line: a submission line starts a task,
 * later status lines with the same ID update it, and totals lines carry spend that compaction
 * folded away. Writers append under a directory lock, mend a line torn by a crash first, and
 * compact once the file passes a size limit. Readers replay the lines in order. Tasks rebuilds
 * full entries from the whole file or its tail, and SpendLine reads what spend needs, scanning
 * plain lines directly and passing others to a streaming parser. Compaction folds every task
 * beyond the task limit into per-day, per-model totals and rewrites the file atomically, so it
 * must run while the directory lock is held.
 */
#include "journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "money/decimal.hpp"

namespace lumora::journal {
namespace {

// Gives messages of the form "open <path>: <errno text>", so that each failure names the operation
// and the file.
Error pathError(const char* op, const std::string& path, int errnum) {
  return Error(std::string(op) + " " + path + ": " + fs::ErrnoText(errnum));
}

// Owns one descriptor and closes it on destruction, but only when it is non-negative, so a failed
// open (-1) can be held without a close; copying is deleted so the descriptor is never closed
// twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An empty value counts as not absolute, and so does a relative one; DefaultPath relies on this to
// fall through to the next candidate.
bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Reads a line of totals that compaction wrote: {"folded":{...}}.
std::optional<Folded> readFolded(const nlohmann::json& line) {
  const auto found = line.find("folded");
  if (found == line.end() || !found->is_object()) return std::nullopt;
  Folded folded;
  // Unknown members are ignored, but a known member of the wrong type rejects the whole line; the
  // caller then tries it as a task record, which fails without an "id".
  for (const auto& [key, value] : found->items()) {
    if (key == "day" || key == "model" || key == "cost") {
      if (!value.is_string()) return std::nullopt;
      (key == "day" ? folded.day : key == "model" ? folded.model : folded.cost) =
          value.get<std::string>();
    } else if (key == "tasks" || key == "priced") {
      if (!json::FitsInt64(value)) return std::nullopt;
      (key == "tasks" ? folded.tasks : folded.priced) = value.get<std::int64_t>();
    }
  }
  // A totals line with no day, or an empty one, is not taken as totals.
  if (folded.day.empty()) return std::nullopt;
  return folded;
}

// Runs `apply` on every line of the open file `fd` (from `tail_bytes` before
// its end when non-zero), counting those it cannot use.
Status forEachLine(int fd, const std::string& path, std::uint64_t tail_bytes,
                   const std::function<bool(std::string_view)>& apply, std::size_t& skipped) {
  // Directories and other non-regular files are refused before any read, so a FIFO opened without
  // blocking is never read from.
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(pathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(pathError("open", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("open", path, EINVAL));
  std::string line;
  bool overlong = false;
  // Reading from inside the file, the line cut by the start is not ours to judge.
  bool partial_first = false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Only a file longer than the tail is entered from the middle; for example a 10000-byte file
  // with a 4096-byte tail is read from offset 5904, while a 3000-byte file is read whole.
  if (tail_bytes > 0 && size > tail_bytes) {
    const auto from = static_cast<off_t>(size - tail_bytes);
    if (::lseek(fd, from, SEEK_SET) < 0) return Fail(pathError("read", path, errno));
    // One request for the whole tail rather than a small read-ahead after the seek.
    (void)::posix_fadvise(fd, from, static_cast<off_t>(tail_bytes), POSIX_FADV_WILLNEED);
    // The first line read is then dropped and not counted as skipped, even when the seek lands
    // exactly on a line start.
    partial_first = true;
  }
  // Closes the line built so far. A partial first line is dropped silently, an overlong one counts
  // as skipped, an empty one is ignored, and any other goes to apply, where false counts as
  // skipped. The state is then reset for the next line.
  auto finishLine = [&] {
    if (partial_first) {
      partial_first = false;
    } else if (overlong) {
      ++skipped;
    } else if (!line.empty()) {
      if (!apply(line)) ++skipped;
    }
    line.clear();
    overlong = false;
  };
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      // Without a newline, the piece is the rest of the chunk, and the line goes on into the next
      // read.
      const auto newline = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, newline);
      if (!overlong) {
        // A line that would pass kMaxLineBytes is marked overlong and its bytes are discarded; the
        // rest of it up to the newline is then not kept. A line of exactly kMaxLineBytes bytes is
        // still kept.
        if (line.size() + piece.size() > kMaxLineBytes) {
          overlong = true;
          line.clear();
        } else {
          line.append(piece);
        }
      }
      if (newline == std::string_view::npos) break;
      finishLine();
      chunk.remove_prefix(newline + 1);
    }
  }
  finishLine();  // a last line without its newline: kept when it reads whole
  return {};
}

// The tasks in file order, oldest first, with an index by ID. Holds at most
// `max` tasks (0: no limit): the oldest one goes when a newer one comes.
class Tasks {
 public:
  // A max of 0 means no limit, since the eviction in Apply checks max_ != 0.
  explicit Tasks(std::size_t max) : max_(max) {}

  // Applies one parsed line; false when it is no journal record.
  bool Apply(const nlohmann::json& line) {
    if (!line.is_object()) return false;
    // Totals are recognised before the ID is looked at, so a line with valid totals counts as
    // totals even if it also has an "id".
    if (auto folded = readFolded(line)) {
      folded_.push_back(std::move(*folded));
      return true;
    }
    const auto id = line.find("id");
    if (id == line.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
      return false;
    }
    Entry fields;
    fields.id = id->get<std::string>();
    bool submission = false;
    // Any known member of the wrong type returns before the merge below, so no field of a rejected
    // line reaches an entry.
    for (const auto& [key, value] : line.items()) {
      if (key == "model") {
        if (!value.is_string()) return false;
        fields.model = value.get<std::string>();
      } else if (key == "submitted_at") {
        if (!json::FitsInt64(value)) return false;
        fields.submitted_at = value.get<std::int64_t>();
        // The presence of submitted_at, not its value, is what makes a line a submission.
        submission = true;
      } else if (key == "status") {
        if (!value.is_string()) return false;
        fields.status = value.get<std::string>();
      } else if (key == "request_id") {
        if (!value.is_string()) return false;
        fields.request_id = value.get<std::string>();
      } else if (key == "updated_at") {
        if (!json::FitsInt64(value)) return false;
        fields.updated_at = value.get<std::int64_t>();
      } else if (key == "cost") {
        if (!value.is_string()) return false;
        fields.cost = value.get<std::string>();
      } else if (key == "urls") {
        if (!value.is_array()) return false;
        for (const auto& url : value) {
          if (!url.is_string()) return false;
          fields.urls.push_back(url.get<std::string>());
        }
      }
    }
    auto found = index_.find(fields.id);
    if (submission) {
      // A second submission for an ID already held replaces the entry wholesale but keeps its
      // place in the order.
      if (found != index_.end()) {
        *found->second = std::move(fields);
        return true;
      }
      order_.push_back(std::move(fields));
      index_.emplace(order_.back().id, std::prev(order_.end()));
      // With max 2, submitting a, b and c evicts a from both the list and the index; later status
      // lines for a then change nothing.
      if (max_ != 0 && order_.size() > max_) {
        index_.erase(order_.front().id);
        order_.pop_front();
      }
      return true;
    }
    // A status line copies only its non-empty fields, treating updated_at 0 as absent. For an ID
    // never seen or already evicted it still returns true, so it is not counted as skipped.
    if (found != index_.end()) {
      Entry& entry = *found->second;
      if (!fields.status.empty()) entry.status = std::move(fields.status);
      if (!fields.urls.empty()) entry.urls = std::move(fields.urls);
      if (fields.updated_at != 0) entry.updated_at = fields.updated_at;
      if (!fields.cost.empty()) entry.cost = std::move(fields.cost);
    }
    return true;
  }

  std::vector<Folded> TakeFolded() { return std::move(folded_); }

  // Callable only on an rvalue because it moves the entries out; the list is walked backwards to
  // give newest first.
  std::vector<Entry> NewestFirst() && {
    std::vector<Entry> out;
    out.reserve(order_.size());
    for (auto it = order_.rbegin(); it != order_.rend(); ++it) out.push_back(std::move(*it));
    return out;
  }

 private:
  std::size_t max_;
  std::list<Entry> order_;
  // Holds list iterators, which stay valid when other elements are pushed at the back or popped
  // from the front; a vector would not allow this.
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::vector<Folded> folded_;
};

// Submission lines always carry model and submitted_at, even when zero. The other fields are
// written only when non-empty or non-zero, which matches the way Apply treats empty values as
// absent.
void writeEntry(json::Writer& writer, const Entry& entry, bool submission) {
  writer.BeginObject();
  writer.Key("id");
  writer.String(entry.id);
  if (submission) {
    writer.Key("model");
    writer.String(entry.model);
    writer.Key("submitted_at");
    writer.Int(entry.submitted_at);
    if (!entry.request_id.empty()) {
      writer.Key("request_id");
      writer.String(entry.request_id);
    }
  }
  if (!entry.status.empty()) {
    writer.Key("status");
    writer.String(entry.status);
  }
  if (!entry.urls.empty()) {
    writer.Key("urls");
    writer.BeginArray();
    for (const auto& url : entry.urls) writer.String(url);
    writer.EndArray();
  }
  if (entry.updated_at != 0) {
    writer.Key("updated_at");
    writer.Int(entry.updated_at);
  }
  if (!entry.cost.empty()) {
    writer.Key("cost");
    writer.String(entry.cost);
  }
  writer.EndObject();
}

// Cost is left out when empty, which readFolded accepts as a missing member; the newline makes the
// text a complete journal line.
Result<std::string> foldedLine(const Folded& folded) {
  json::Writer writer(/*indent=*/false);
  writer.BeginObject();
  writer.Key("folded");
  writer.BeginObject();
  writer.Key("day");
  writer.String(folded.day);
  writer.Key("model");
  writer.String(folded.model);
  writer.Key("tasks");
  writer.Int(folded.tasks);
  writer.Key("priced");
  writer.Int(folded.priced);
  if (!folded.cost.empty()) {
    writer.Key("cost");
    writer.String(folded.cost);
  }
  writer.EndObject();
  writer.EndObject();
  auto text = std::move(writer).Finish();
  if (!text) return Fail(std::move(text).error());
  *text += '\n';
  return text;
}

Result<std::string> lineOf(const Entry& entry, bool submission) {
  json::Writer writer(/*indent=*/false);
  writeEntry(writer, entry, submission);
  auto text = std::move(writer).Finish();
  if (!text) return Fail(std::move(text).error());
  *text += '\n';
  return text;
}

// Loops because write may take only part of the data; an interrupted write is retried and any
// other error ends the loop.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// Only these two texts count as final; any other status, including an empty one, leaves a task
// open.
bool IsFinal(std::string_view status) { return status == "completed" || status == "failed"; }

// Gives the UTC calendar date, for example 86400 gives "1970-01-02"; a time gmtime_r cannot
// convert gives "0000-00-00".
std::string DayOf(std::int64_t unix_seconds) {
  const auto when = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (::gmtime_r(&when, &parts) == nullptr) return "0000-00-00";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return text;
}

// For example ("", "/home/u") gives "/home/u/.local/state/lumora/tasks.jsonl"; when neither value
// is absolute the result is empty.
std::string DefaultPath(std::string_view xdg_state_home, std::string_view home) {
  if (isAbsolute(xdg_state_home)) return fs::Join({xdg_state_home, "lumora", "tasks.jsonl"});
  if (isAbsolute(home)) return fs::Join({home, ".local/state/lumora/tasks.jsonl"});
  return "";
}

// A submission may create the directory and the file, since it is the first line any task gets.
Status Journal::RecordSubmitted(const std::string& id, const std::string& model,
                                std::int64_t submitted_at, const std::string& request_id) {
  Entry entry;
  entry.request_id = request_id;
  entry.id = id;
  entry.model = model;
  entry.submitted_at = submitted_at;
  auto line = lineOf(entry, /*submission=*/true);
  if (!line) return Fail(std::move(line).error());
  return append(std::move(*line), /*create=*/true);
}

// Appended with create false, so when the journal does not exist the status is dropped and success
// is returned.
Status Journal::RecordStatus(const std::string& id, const std::string& status,
                             const std::vector<std::string>& urls, std::int64_t updated_at,
                             const std::string& cost) {
  Entry entry;
  entry.id = id;
  entry.status = status;
  entry.urls = urls;
  entry.updated_at = updated_at;
  entry.cost = cost;
  auto line = lineOf(entry, /*submission=*/false);
  if (!line) return Fail(std::move(line).error());
  return append(std::move(*line), /*create=*/false);
}

Status Journal::append(std::string line, bool create) {
  const std::string dir = fs::Dir(path_);
  if (create) {
    LUMORA_TRY(fs::MkdirAll(dir, 0700));
  } else if (!fs::LExists(path_)) {
    return {};
  }
  // The directory lock serialises appenders with each other and with compaction, which rewrites
  // the file.
  auto lock = fs::DirLock::Acquire(dir, lock_wait_);
  if (!lock) return Fail(std::move(lock).error());
  // Read access too, to look at the last byte.
  const int flags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0);
  const Fd fd(::open(path_.c_str(), flags, 0600));
  if (fd.get() < 0) {
    if (!create && errno == ENOENT) return {};
    return Fail(pathError("open", path_, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(pathError("stat", path_, errno));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("open", path_, EINVAL));
  // A line torn by a crash must not swallow the start of this one.
  if (st.st_size > 0) {
    char last = '\n';
    // If the file's last byte is not a newline, the fragment gets one first and becomes its own
    // line, which readers count as skipped. A failed pread leaves last as a newline and adds
    // nothing.
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(0, "\n");
  }
  LUMORA_TRY(writeAll(fd.get(), line, path_));
  // The size is the size before the write plus this line. Compaction runs under the same lock,
  // after the line is already written, so its error is returned for an append that did land.
  if (static_cast<std::uint64_t>(st.st_size) + line.size() > limits_.compact_above_bytes) {
    return compactLocked();
  }
  return {};
}

// The whole file is replayed, and only the newest max_tasks tasks are kept in the listing; older
// ones stay in the file until compaction.
Result<Listing> Journal::Read() const { return read(0, limits_.max_tasks); }

Result<Listing> Journal::ReadNewest(std::uint64_t max_bytes) const {
  // A tail of 0 means the whole file to read, so 0 becomes a one-byte tail; with a larger file
  // that byte is a partial line, which is dropped.
  return read(max_bytes == 0 ? 1 : max_bytes, limits_.max_tasks);
}

Result<Listing> Journal::read(std::uint64_t tail_bytes, std::size_t max_tasks) const {
  // O_NONBLOCK keeps the open from waiting on a FIFO; forEachLine then refuses any non-regular
  // file.
  const Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Listing{};
    return Fail(pathError("open", path_, errno));
  }
  Tasks tasks(max_tasks);
  Listing listing;
  LUMORA_TRY(forEachLine(
      fd.get(), path_, tail_bytes,
      [&tasks](std::string_view line) {
        // A line that does not parse and a parsed line that is no record both count as skipped.
        auto parsed = json::ParseAnswer(line);
        return parsed && tasks.Apply(*parsed);
      },
      listing.skipped_lines));
  listing.folded = tasks.TakeFolded();
  listing.tasks = std::move(tasks).NewestFirst();
  return listing;
}

namespace {

// What spend needs of one journal line, read without building a document: a
// journal of a hundred thousand tasks is read in a fraction of a second. The
// rules are those of Tasks::Apply: a known member of the wrong type makes the
// line unusable.
class SpendLine : public nlohmann::json::json_sax_t {
 public:
  std::string id, model, status, cost;
  std::optional<std::int64_t> submitted_at;
  std::optional<Folded> folded;

  // Tries the scan first. Only when it gives no verdict are the fields cleared again, since the
  // scan may have filled some, and the streaming parser reads the line. The line must then hold
  // exactly one of an ID or totals with a day, so a line carrying both is refused.
  bool Read(std::string_view text) {
    clear();
    if (auto fast = readPlain(text)) return *fast;
    clear();
    return nlohmann::json::sax_parse(text.begin(), text.end(), this) && !id.empty() != !!folded &&
           (folded ? !folded->day.empty() : true);
  }

  void clear() {
    id.clear();
    model.clear();
    status.clear();
    cost.clear();
    submitted_at.reset();
    folded.reset();
    depth_ = 0;
    key_.clear();
    folding_ = false;
    in_array_ = false;
  }

  bool null() override { return plain(); }
  bool boolean(bool) override { return plain(); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  // A value above INT64_MAX is treated like a non-integer, so it is refused where submitted_at,
  // updated_at, tasks or priced stands.
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(INT64_MAX)) return plain();
    return integer(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t, const string_t&) override { return plain(); }
  bool binary(binary_t&) override { return plain(); }
  // Strings are kept only as top-level members outside urls, or as members of the totals object;
  // request_id is accepted but not kept.
  bool string(string_t& value) override {
    if (depth_ == 1 && !in_array_) {
      if (key_ == "id") return (id.assign(value), true);
      if (key_ == "model") return (model.assign(value), true);
      if (key_ == "status") return (status.assign(value), true);
      if (key_ == "cost") return (cost.assign(value), true);
      if (key_ == "request_id") return true;
    } else if (depth_ == 2 && folding_ && !in_array_) {
      if (key_ == "day") return (folded->day.assign(value), true);
      if (key_ == "model") return (folded->model.assign(value), true);
      if (key_ == "cost") return (folded->cost.assign(value), true);
    }
    return plain();
  }
  // Depth 0 is the line itself, and a "folded" object at depth 1 starts the totals. Any other
  // object is allowed only where plain() allows a value.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      // The line itself.
    } else if (depth_ == 1 && !in_array_ && key_ == "folded") {
      folding_ = true;
      folded.emplace();
    } else if (!plain()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool key(string_t& value) override {
    key_.assign(value);
    return true;
  }
  // Leaving depth 2 back to 1 closes the totals object, if that was the one open.
  bool end_object() override {
    --depth_;
    if (depth_ == 1) folding_ = false;
    return true;
  }
  // Only a top-level urls array is tracked. array_depth_ records the depth it opened at, so that
  // end_array can tell when it closes, and nested arrays inside it are accepted through plain().
  bool start_array(std::size_t) override {
    if (depth_ == 1 && key_ == "urls" && !in_array_) {
      in_array_ = true;
      array_depth_ = depth_;
    } else if (!plain()) {
      return false;
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    if (in_array_ && depth_ == array_depth_) in_array_ = false;
    return true;
  }
  // Returning false makes sax_parse return false, and Read then refuses the line.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // The lines this program writes, read at the speed of a scan: one flat
  // object in compact form whose texts are plain ASCII without escapes.
  // Nothing when the line is of another shape (the full parser reads it).
  std::optional<bool> readPlain(std::string_view text) {
    // Returns nothing for a shape it does not handle, false for a known member of the wrong type
    // (the verdict the full parser would also give), and otherwise whether an ID was found.
    std::size_t pos = 0;
    const auto at = [&](char c) { return pos < text.size() && text[pos] == c; };
    const auto plainString = [&](std::string_view& out) {
      if (!at('"')) return false;
      const std::size_t start = ++pos;
      while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') break;
        // Escapes, control characters and non-ASCII bytes give no verdict, so the full parser
        // decodes such texts.
        if (c == '\\' || c < 0x20 || c >= 0x80) return false;
        ++pos;
      }
      if (pos == text.size()) return false;
      out = text.substr(start, pos++ - start);
      return true;
    };
    // Leading whitespace, an empty object, and any nested object such as "folded" go the long way.
    if (!at('{')) return std::nullopt;
    ++pos;
    if (at('}')) return std::nullopt;
    std::string_view key;
    std::string_view value;
    for (;;) {
      if (!plainString(key) || !at(':')) return std::nullopt;
      ++pos;
      const bool text_member =
          key == "id" || key == "model" || key == "status" || key == "cost" || key == "request_id";
      const bool time_member = key == "submitted_at" || key == "updated_at";
      if (at('"')) {
        if (!plainString(value)) return std::nullopt;
        // A text is the wrong type for the two time members and for urls.
        if (time_member || key == "urls") return false;
        if (key == "id") id.assign(value);
        if (key == "model") model.assign(value);
        if (key == "status") status.assign(value);
        if (key == "cost") cost.assign(value);
      } else if (at('[')) {
        ++pos;
        if (!at(']')) {
          for (;;) {
            if (!plainString(value)) return std::nullopt;
            if (at(']')) break;
            if (!at(',')) return std::nullopt;
            ++pos;
          }
        }
        ++pos;
        if (text_member || time_member) return false;
      } else if (pos < text.size() && (text[pos] == '-' || (text[pos] >= '0' && text[pos] <= '9'))) {
        const std::size_t start = pos;
        if (at('-')) ++pos;
        const std::size_t digits = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
        const std::size_t count = pos - digits;
        // Leading zeros, fractions, exponents and long numbers go the long way.
        if (count == 0 || count > 18 || (count > 1 && text[digits] == '0')) return std::nullopt;
        if (at('.') || at('e') || at('E')) return std::nullopt;
        // A number is the wrong type for text members and urls. updated_at and unknown members are
        // accepted without being kept.
        if (text_member || key == "urls") return false;
        if (key == "submitted_at") {
          std::int64_t number = 0;
          for (std::size_t i = digits; i < pos; ++i) number = number * 10 + (text[i] - '0');
          submitted_at = text[start] == '-' ? -number : number;
        }
      } else {
        return std::nullopt;
      }
      if (at('}')) break;
      if (!at(',')) return std::nullopt;
      ++pos;
    }
    // Anything after the closing brace, even whitespace, gives no verdict, and the full parser
    // reads the line.
    if (++pos != text.size()) return std::nullopt;
    // A flat object without an ID is no record, so it is refused.
    return !id.empty();
  }

  // A value no member of spend's takes: refused where a known member stands.
  bool plain() {
    // Depth 0 is reached only when the line is a bare value, which is no record.
    if (depth_ == 0) return false;  // the line is no object
    if (in_array_) return true;
    // At the top level, a value is allowed only under a member name spend does not read; inside
    // the totals object the same holds for its five members.
    if (depth_ == 1) {
      return key_ != "id" && key_ != "model" && key_ != "status" && key_ != "cost" &&
             key_ != "request_id" && key_ != "submitted_at" && key_ != "updated_at" &&
             key_ != "urls" && key_ != "folded";
    }
    if (depth_ == 2 && folding_) {
      return key_ != "day" && key_ != "model" && key_ != "cost" && key_ != "tasks" &&
             key_ != "priced";
    }
    return true;
  }
  bool integer(std::int64_t value) {
    if (depth_ == 1 && !in_array_) {
      if (key_ == "submitted_at") return (submitted_at = value, true);
      // updated_at must be an integer to keep the line usable, but spend does not keep it.
      if (key_ == "updated_at") return true;
    } else if (depth_ == 2 && folding_ && !in_array_) {
      if (key_ == "tasks") return (folded->tasks = value, true);
      if (key_ == "priced") return (folded->priced = value, true);
    }
    return plain();
  }

  // Counts the objects and arrays open, the line's own object included, so 1 means top-level
  // members and 2 means members of the totals object.
  std::size_t depth_ = 0;
  // The last key seen; inside an array it still names the array's member.
  std::string key_;
  bool folding_ = false;
  bool in_array_ = false;
  std::size_t array_depth_ = 0;
};

}  // namespace

Result<Journal::Spend> Journal::ReadSpend() const {
  const Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Spend{};
    return Fail(pathError("open", path_, errno));
  }
  Spend spend;
  // Tasks by a 64-bit hash of their ID: a journal of a hundred thousand
  // tasks is held in a few MiB.
  std::unordered_map<std::uint64_t, std::uint32_t> index;
  // Maps each model to its position in spend.models; for example the models a, b, a get the
  // indexes 0, 1, 0.
  std::unordered_map<std::string, std::uint32_t> models;
  const std::hash<std::string_view> hash;
  SpendLine line;
  auto apply = [&](std::string_view text) {
    if (!line.Read(text)) return false;
    if (line.folded) {
      spend.folded.push_back(std::move(*line.folded));
      return true;
    }
    const std::uint64_t key = hash(line.id);
    auto found = index.find(key);
    // A submission adds a task, or replaces the one at the same position, with its model, time,
    // whether its status is final, and its cost.
    if (line.submitted_at) {
      SpendTask task;
      auto [where, added] =
          models.try_emplace(line.model, static_cast<std::uint32_t>(spend.models.size()));
      if (added) spend.models.push_back(line.model);
      task.model = where->second;
      task.submitted_at = *line.submitted_at;
      task.final = IsFinal(line.status);
      task.cost = line.cost;
      if (found != index.end()) {
        // A compaction's copy of a task already listed: it replaces it.
        spend.tasks[found->second] = std::move(task);
        return true;
      }
      index.emplace(key, static_cast<std::uint32_t>(spend.tasks.size()));
      spend.tasks.push_back(std::move(task));
      return true;
    }
    // A status line changes only the fields it carries, and one for an unknown task is used
    // without effect, so it is not counted as skipped.
    if (found != index.end()) {
      SpendTask& task = spend.tasks[found->second];
      if (!line.status.empty()) task.final = IsFinal(line.status);
      if (!line.cost.empty()) task.cost = line.cost;
    }
    return true;
  };
  // The whole file is read and no task limit applies, so spend sees every task the file holds.
  LUMORA_TRY(forEachLine(fd.get(), path_, 0, apply, spend.skipped_lines));
  return spend;
}

Status Journal::Compact() {
  const std::string dir = fs::Dir(path_);
  // The lock is taken here because compactLocked expects its caller to hold it, as append does.
  auto lock = fs::DirLock::Acquire(dir, lock_wait_);
  if (!lock) return Fail(std::move(lock).error());
  return compactLocked();
}

Status Journal::compactLocked() {
  // Reads the whole file without a task limit, so that the tasks beyond max_tasks can be folded
  // rather than lost.
  auto listing = read(0, 0);
  if (!listing) return Fail(std::move(listing).error());
  std::vector<Entry>& tasks = listing->tasks;  // newest first
  // What goes is kept as totals per day and model, with those of earlier
  // compactions, so that spend is never lost.
  struct Total {
    std::int64_t tasks = 0;
    std::int64_t priced = 0;
    money::Sum cost;
  };
  // Ordered by day and then model, so totals lines come out sorted; an earlier totals line and
  // newly folded tasks with the same day and model are merged.
  std::map<std::pair<std::string, std::string>, Total> totals;
  // A cost that does not parse adds nothing to the sum.
  auto addCost = [](Total& total, const std::string& cost) {
    auto value = money::Decimal::Parse(cost);
    if (!value) return;
    total.cost.Add(*value);
  };
  for (const Folded& folded : listing->folded) {
    Total& total = totals[{folded.day, folded.model}];
    total.tasks += folded.tasks;
    total.priced += folded.priced;
    addCost(total, folded.cost);
  }
  // The list is newest first, so the indexes from max_tasks on are the oldest. With max_tasks 3
  // and 5 tasks, the last two are folded.
  for (std::size_t i = limits_.max_tasks; i < tasks.size(); ++i) {
    Total& total = totals[{DayOf(tasks[i].submitted_at), tasks[i].model}];
    ++total.tasks;
    // Every folded task counts in tasks, but only one whose cost parses counts in priced.
    if (money::Decimal::Parse(tasks[i].cost)) {
      ++total.priced;
      addCost(total, tasks[i].cost);
    }
  }
  if (tasks.size() > limits_.max_tasks) tasks.resize(limits_.max_tasks);
  std::string data;
  for (const auto& [key, total] : totals) {
    Folded folded{key.first, key.second, total.tasks, total.priced,
                  total.priced > 0 ? total.cost.Text() : ""};
    auto line = foldedLine(folded);
    if (!line) return Fail(std::move(line).error());
    data += *line;
  }
  // Tasks are written oldest first as submission lines that carry their latest status, so
  // replaying the new file rebuilds the same order in one line per task.
  for (auto it = tasks.rbegin(); it != tasks.rend(); ++it) {
    auto line = lineOf(*it, /*submission=*/true);
    if (!line) return Fail(std::move(line).error());
    data += *line;
  }
  // The file is replaced as a whole. Lines that were counted as skipped, and status lines for
  // tasks not held, are not carried into it.
  return fs::WriteFileAtomic(path_, data, 0600);
}

}  // namespace lumora::journal

#include "batch/results.hpp"

#include <fcntl.h>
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

constexpr std::pair<State, std::string_view> kNames[] = {
    {State::kSubmitting, "submitting"}, {State::kSubmitted, "submitted"},
    {State::kSucceeded, "succeeded"},   {State::kFailed, "failed"},
    {State::kTimedOut, "timed_out"},    {State::kInvalid, "invalid"},
};

Result<std::vector<std::string>> stringList(const nlohmann::json& value, const char* name) {
  if (!value.is_array()) return Fail(std::string("\"") + name + "\" is not an array");
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return Fail(std::string("\"") + name + "\" holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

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

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

std::string_view StateName(State state) {
  for (const auto& [value, name] : kNames) {
    if (value == state) return name;
  }
  return "";
}

std::optional<State> StateFromName(std::string_view name) {
  for (const auto& [value, text] : kNames) {
    if (text == name) return value;
  }
  return std::nullopt;
}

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
  writer.EndObject();
  // Only texts and integers: the writer cannot fail here.
  return std::move(writer).Finish().value_or("");
}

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
  return record;
}

Result<Loaded> LoadResults(const std::string& path) {
  Loaded loaded;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOENT) return loaded;
    return Fail("open " + path + ": " + fs::ErrnoText(errno));
  }
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) {
    return Fail("open " + path + ": is a directory");
  }
  std::string text;
  std::uint64_t offset = 0;  // where `text` began
  std::int64_t number = 0;
  bool too_long = false;
  const auto take = [&](bool ended) -> Status {
    ++number;
    const std::string where = path + " line " + std::to_string(number) + ": ";
    if (too_long) return Fail(where + "longer than " + std::to_string(kMaxRecordBytes) + " bytes");
    auto record = ParseRecord(text);
    if (!record) {
      if (ended) return Fail(where + record.error().text());
      loaded.torn = where + "an incomplete last record (" + record.error().text() + "); ignored";
      return {};
    }
    auto [at, fresh] = loaded.by_id.try_emplace(record->id);
    Prior& prior = at->second;
    // An invalid record never hides what an earlier run did with the id.
    if (record->status == State::kInvalid && !fresh && prior.status != State::kInvalid) {
      loaded.keep_bytes = offset + text.size() + (ended ? 1 : 0);
      loaded.needs_newline = !ended;
      return {};
    }
    prior.status = record->status;
    prior.line = record->line;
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
      if (too_long || !format::TrimSpace(text).empty()) {
        LUMORA_TRY(take(true));
      } else {
        ++number;  // a blank line holds nothing to resume
        loaded.keep_bytes = position;
      }
      text.clear();
      too_long = false;
      offset = position;
      continue;
    }
    if (too_long) continue;
    if (text.size() >= kMaxRecordBytes) {
      too_long = true;
      text.clear();
      continue;
    }
    text.push_back(static_cast<char>(c));
  }
  if (std::ferror(file.get())) return Fail("read " + path + ": " + fs::ErrnoText(errno));
  if (!text.empty() || too_long) LUMORA_TRY(take(false));
  return loaded;
}

Result<ResultsFile> ResultsFile::Open(const std::string& path, const Loaded& loaded) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + fs::ErrnoText(errno));
  ResultsFile file(path, fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Fail("stat " + path + ": " + fs::ErrnoText(errno));
  if (!S_ISREG(info.st_mode)) return Fail("open " + path + ": not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > loaded.keep_bytes) {
    if (::ftruncate(fd, static_cast<off_t>(loaded.keep_bytes)) != 0) {
      return Fail("truncate " + path + ": " + fs::ErrnoText(errno));
    }
  }
  if (loaded.needs_newline) {
    if (auto written = writeAll(fd, "\n"); !written) {
      return Fail("write " + path + ": " + written.error().text());
    }
  }
  return file;
}

ResultsFile::ResultsFile(ResultsFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

ResultsFile::~ResultsFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ResultsFile::Append(const Record& record, bool sync) {
  std::string line = RecordLine(record);
  line.push_back('\n');
  if (auto written = writeAll(fd_, line); !written) {
    return Fail("write " + path_ + ": " + written.error().text());
  }
  if (sync && ::fdatasync(fd_) != 0) return Fail("sync " + path_ + ": " + fs::ErrnoText(errno));
  return {};
}

}  // namespace lumora::batch

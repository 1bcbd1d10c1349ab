/*
 * Reads the generation API's task record leniently into a TaskStatus and writes it back out as
 * JSON. ReadTaskStatus parses the body, walks the known top-level members and hands usage, output
 * groups, content items and the error to a TaskReader. The TaskReader's lenient json::Reader notes
 * members of the wrong type and reports them all from Finish at the end. An unreadable `error`
 * member instead fails the read at once. The record is read into an existing TaskStatus, so
 * members absent from the body keep the values it already held; WriteTaskStatus goes the other
 * way, leaving out empty optional members.
 */
#include "generation/task.hpp"

#include <utility>

#include "platform/json_any.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/parse.hpp"

namespace lumora::generation {
namespace {

using Doc = nlohmann::ordered_json;

// The reader of a task record: a member of another type is reported once the
// record is read, so that a record with one odd member still yields the
// members that could be read.
class TaskReader {
 public:
  // The result is discarded because, in lenient mode, the reader records the problem for Finish to
  // report.
  template <class T>
  void value(const Doc& value, const std::string& member, T& out) {
    (void)reader_.Value(value, member, out);
  }

  void typeError(const std::string& member, const Doc& value, const char* expected) {
    (void)reader_.Wrong(member, value, expected);
  }

  void content(const Doc& value, OutputContent& out) {
    if (value.is_null()) return;
    // Unknown keys are ignored. A wrong-typed member is noted while the others are still read.
    if (!value.is_object()) return typeError("content", value, "object");
    for (const auto& [key, item] : value.items()) {
      if (key == "type")
        this->value(item, key, out.type);
      else if (key == "url")
        this->value(item, key, out.url);
      else if (key == "duration")
        this->value(item, key, out.duration);
      else if (key == "id")
        this->value(item, key, out.id);
      else if (key == "img_id")
        this->value(item, key, out.img_id);
    }
  }

  void group(const Doc& value, OutputGroup& out) {
    if (value.is_null()) return;
    if (!value.is_object()) return typeError("output", value, "object");
    for (const auto& [key, item] : value.items()) {
      // Only `content` is read. A null one leaves the optional empty, which the writer turns back
      // into null.
      if (key != "content" || item.is_null()) continue;
      if (!item.is_array()) {
        typeError(key, item, "array");
        continue;
      }
      // An array, even an empty one, makes the optional present, so `[]` and null stay distinct
      // when written again. Every element gets an entry, so a null or non-object element still
      // leaves a default item and the list keeps the array's length.
      out.content.emplace();
      for (const auto& element : item) content(element, out.content->emplace_back());
    }
  }

  // A price is a decimal text; one sent as a JSON number is kept as the
  // number's text, never converted through a binary fraction for sums.
  void price(const Doc& item, const std::string& member, std::string& out) {
    if (item.is_number()) {
      out = item.dump();
      return;
    }
    this->value(item, member, out);
  }

  // A quantity is a whole number, which some answers write as a text.
  void quantity(const Doc& item, const std::string& member, std::int64_t& out) {
    if (item.is_string()) {
      // A text that parses as a base-10 integer, such as "12", is taken. Any other text falls
      // through to the generic read, which notes the wrong type.
      if (auto number = parse::Int64(item.get_ref<const std::string&>(), 10)) {
        out = *number;
        return;
      }
    }
    this->value(item, member, out);
  }

  void usage(const Doc& value, std::optional<UsageInfo>& out) {
    if (value.is_null()) return;
    if (!value.is_object()) return typeError("usage", value, "object");
    // `usage` becomes present as soon as it is an object, even an empty one, so the writer then
    // emits a usage block with default values.
    UsageInfo& info = out.emplace();
    for (const auto& [key, item] : value.items()) {
      if (key == "cost")
        price(item, key, info.cost);
      else if (key == "quantity")
        quantity(item, key, info.quantity);
      else if (key == "unit_price")
        price(item, key, info.unit_price);
      else if (key == "extra_info" && !item.is_null()) {
        if (!item.is_object()) {
          typeError(key, item, "object");
        } else if (!json::DepthAtMost(item, json::kMaxKeptDepth)) {
          // Converting and writing the value recurse; the record keeps no such value.
          (void)reader_.Failed(json::TooDeep(reader_.record(), "extra_info"));
        } else {
          info.extra_info = json::NumbersAsDoubles(nlohmann::json(item));
        }
      }
    }
  }

  // A text is the message itself; an object gives `error_message`, else
  // `message`. Anything else cannot be read as a task error, and fails the
  // record at once.
  Result<TaskError> error(const Doc& value) {
    if (value.is_string()) return TaskError{value.get<std::string>()};
    if (!value.is_object()) return Fail(reader_.TypeError("error", value, "string or object"));
    std::string error_message;
    std::string message;
    for (const auto& [key, item] : value.items()) {
      // Members other than these two are ignored, as are null ones. A non-string value fails the
      // whole read at once.
      if (key != "error_message" && key != "message") continue;
      if (item.is_null()) continue;
      if (!item.is_string()) return Fail(reader_.TypeError("error." + key, item, "string"));
      (key == "message" ? message : error_message) = item.get<std::string>();
    }
    // A non-empty error_message wins: {"message":"a","error_message":"b"} gives "b", while an
    // empty error_message falls back to "a".
    return TaskError{error_message.empty() ? message : error_message};
  }

  // The reader names the record "task record" in its messages; its record() also names it for
  // NotAnObject and TooDeep.
  json::Reader reader_{{"task record", json::Wording::kMember}, json::Mode::kLenient};
};

}  // namespace

std::vector<std::string> TaskStatus::URLs() const {
  std::vector<std::string> urls;
  for (const auto& group : output) {
    if (!group.content) continue;
    for (const auto& item : *group.content) {
      if (!item.url.empty()) urls.push_back(item.url);
    }
  }
  return urls;
}

Status ReadTaskStatus(std::string_view body, TaskStatus& task) {
  auto parsed = json::ParseOrderedAnswer(body);
  if (!parsed) return Fail("invalid JSON: " + parsed.error().text());
  Doc doc = std::move(*parsed);
  // A JSON null body is accepted and leaves `task` as it was.
  if (doc.is_null()) return {};
  TaskReader reader;
  if (!doc.is_object()) {
    return Fail(json::NotAnObject(reader.reader_.record(), json::KindName(doc, "value")));
  }
  // Unknown top-level keys are ignored.
  for (auto& [key, value] : doc.items()) {
    if (key == "id")
      reader.value(value, key, task.id);
    else if (key == "status")
      reader.value(value, key, task.status);
    else if (key == "model")
      reader.value(value, key, task.model);
    else if (key == "created_at")
      reader.value(value, key, task.created_at);
    else if (key == "progress")
      reader.value(value, key, task.progress);
    else if (key == "usage")
      reader.usage(value, task.usage);
    else if (key == "output" && !value.is_null()) {
      if (!value.is_array()) {
        reader.typeError(key, value, "array");
        continue;
      }
      // A valid output array replaces the earlier groups; a null or wrong-typed one leaves them in
      // place.
      task.output.clear();
      for (const auto& element : value) reader.group(element, task.output.emplace_back());
    } else if (key == "error") {
      // A null error clears any error kept from an earlier record read into the same `task`.
      if (value.is_null()) {
        task.error.reset();
        continue;
      }
      auto error = reader.error(value);
      if (!error) return Fail(std::move(error).error());
      task.error = std::move(*error);
    }
  }
  // Reports the wrong-typed members noted during the walk; `task` keeps what was read either way.
  return reader.reader_.Finish();
}

void WriteTaskStatus(json::Writer& w, const TaskStatus& task) {
  w.BeginObject();
  w.Key("id");
  w.String(task.id);
  w.Key("status");
  w.String(task.status);
  w.Key("model");
  w.String(task.model);
  // Output is left out when empty. A group's absent content list is written as null, not omitted.
  if (!task.output.empty()) {
    w.Key("output");
    w.BeginArray();
    for (const auto& group : task.output) {
      w.BeginObject();
      w.Key("content");
      if (!group.content) {
        w.Null();
      } else {
        w.BeginArray();
        for (const auto& item : *group.content) {
          w.BeginObject();
          w.Key("type");
          w.String(item.type);
          w.Key("url");
          w.String(item.url);
          if (!item.duration.empty()) {
            w.Key("duration");
            w.String(item.duration);
          }
          if (!item.id.empty()) {
            w.Key("id");
            w.String(item.id);
          }
          // Zero counts as unset for img_id, as it does for progress below.
          if (item.img_id != 0) {
            w.Key("img_id");
            w.Int(item.img_id);
          }
          w.EndObject();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (task.error) {
    w.Key("error");
    w.BeginObject();
    w.Key("Message");
    w.String(task.error->message);
    w.EndObject();
  }
  // created_at is always written, even when zero.
  w.Key("created_at");
  w.Int(task.created_at);
  if (task.progress != 0) {
    w.Key("progress");
    w.Double(task.progress);
  }
  if (task.usage) {
    w.Key("usage");
    w.BeginObject();
    w.Key("cost");
    w.String(task.usage->cost);
    w.Key("quantity");
    w.Int(task.usage->quantity);
    w.Key("unit_price");
    w.String(task.usage->unit_price);
    // extra_info is written only when it is a non-empty object.
    if (task.usage->extra_info.is_object() && !task.usage->extra_info.empty()) {
      w.Key("extra_info");
      json::WriteAny(w, task.usage->extra_info);
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace lumora::generation

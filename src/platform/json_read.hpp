#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/json_parse.hpp"
#include "platform/result.hpp"

namespace lumora::json {

// Values kept whole from outside JSON (examples, defaults, usage details, JSON
// given with --param) and trees of records are walked recursively, here and by
// the JSON library when it copies or converts them. Deeper ones are refused, so
// that the walks stay far within the stack, sanitizer builds included, and
// indented output of such a value stays small.
inline constexpr std::size_t kMaxKeptDepth = 1000;

// Whether no array or object in `value` lies more than `limit` containers deep
// (a scalar has depth 0, [] and [1] depth 1); checked without recursion.
template <class Json>
bool DepthAtMost(const Json& value, std::size_t limit) {
  if (!value.is_structured()) return true;
  std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [container, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return false;
    for (const auto& item : *container) {
      if (item.is_structured()) pending.emplace_back(&item, depth + 1);
    }
  }
  return true;
}

// The name of a value's JSON type as reader errors give it; `other` names the
// kinds a parsed document never holds (binary, discarded), which callers word differently.
template <class Json>
const char* KindName(const Json& value, const char* other) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return other;
  }
}

// Whether a parsed number is an integer that a std::int64_t holds.
template <class Json>
bool FitsInt64(const Json& value) {
  if (value.is_number_unsigned()) {
    return value.template get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  }
  return value.is_number_integer();
}

// How a record's reader words a value of the wrong JSON type; each service's
// records keep the wording their messages have always had.
enum class Wording {
  kMember,      // cannot read <record>: member "<key>" is <found>, expected <want>
  kInto,        // json: cannot read <found> into "<key>" (want <want>)
  kIntoRecord,  // json: cannot read <found> into member "<key>" of <record> (want <want>)
  kAsThe,       // cannot read a JSON <found> as the <want> "<key>" (a string is a "text")
};

// What a failing read says of its record.
struct Record {
  const char* name;
  Wording wording;
  // What an integer beyond the 64-bit range is said to want.
  const char* out_of_range = "integer";
};

// Whether a reader stops at the first value of the wrong type (strict) or
// keeps the first such error, reads on and reports it at the end (lenient),
// so that a record with one odd member still yields the others.
enum class Mode { kStrict, kLenient };

// The error texts of a record; `found` is the JSON type of the value.
Error WrongType(const Record& record, std::string_view key, std::string_view found,
                std::string_view want);
// The record itself is not an object (nor null).
Error NotAnObject(const Record& record, std::string_view found);
// A value kept whole nests deeper than kMaxKeptDepth.
Error TooDeep(const Record& record, std::string_view key);

// Reads the members of one record. A missing member or null leaves the field
// as it is; a value of another JSON type fails (see Mode); unknown members are
// the caller's to ignore.
class Reader {
 public:
  explicit Reader(Record record, Mode mode = Mode::kStrict) : record_(record), mode_(mode) {}

  const Record& record() const { return record_; }

  // A record is read from an object; null reads as the empty record.
  template <class Json>
  Status Object(const Json& value) {
    if (value.is_object() || value.is_null()) return {};
    return Failed(NotAnObject(record_, KindName(value, "value")));
  }

  // The member `key` of `object`, or nullptr when the object has none, it is
  // null, or `object` is no object.
  template <class Json>
  static const Json* Find(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // Reads the member `key` of `object` into `out`.
  template <class Json, class T>
  Status Member(const Json& object, std::string_view key, T& out) {
    const Json* value = Find(object, key);
    if (value == nullptr) return {};
    return Value(*value, key, out);
  }

  // Reads `value`, found under `key`, into `out`. A string given as an
  // rvalue is moved out of the document.
  template <class Json, class T>
  Status Value(Json&& value, std::string_view key, T& out) {
    if (value.is_null()) return {};
    using Plain = std::remove_cvref_t<Json>;
    if constexpr (std::is_same_v<T, std::string>) {
      if (!value.is_string()) return Wrong(key, value, "string");
      if constexpr (std::is_rvalue_reference_v<Json&&> && !std::is_const_v<Json>) {
        out = std::move(value.template get_ref<std::string&>());
      } else {
        out = value.template get<std::string>();
      }
    } else if constexpr (std::is_same_v<T, std::int64_t> ||
                         std::is_same_v<T, std::optional<std::int64_t>>) {
      if (!FitsInt64(value)) {
        return Wrong(key, value, value.is_number_unsigned() ? record_.out_of_range : "integer");
      }
      out = value.template get<std::int64_t>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!value.is_boolean()) return Wrong(key, value, "boolean");
      out = value.template get<bool>();
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::optional<double>>) {
      if (!value.is_number()) return Wrong(key, value, "number");
      out = NumberAsDouble(value);
    } else {
      static_assert(std::is_same_v<Plain, void>, "no reader for this field type");
    }
    return {};
  }

  // A value of another type than `want`: fails at once when strict; when
  // lenient, the first such error is kept for Finish and the read goes on.
  template <class Json>
  Status Wrong(std::string_view key, const Json& value, std::string_view want) {
    return Failed(TypeError(key, value, want));
  }

  template <class Json>
  Error TypeError(std::string_view key, const Json& value, std::string_view want) const {
    return WrongType(record_, key, KindName(value, "value"), want);
  }

  Status Failed(Error error) {
    if (mode_ == Mode::kStrict) return Fail(std::move(error));
    if (!first_error_) first_error_ = std::move(error);
    return {};
  }

  // The first error a lenient read kept.
  Status Finish() {
    if (first_error_) return Fail(std::move(*first_error_));
    return {};
  }

 private:
  Record record_;
  Mode mode_;
  std::optional<Error> first_error_;
};

}  // namespace lumora::json

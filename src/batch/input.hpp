#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "generation/params.hpp"
#include "platform/result.hpp"

// The task file of `batch`: JSON Lines, one task per line, read one line at a
// time so that memory does not grow with the file.
namespace lumora::batch {

// A line longer than this is refused without being kept.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// An id longer than this is refused.
inline constexpr std::size_t kMaxIdBytes = 256;

// One task as written in the file, before its model's spec is known.
struct Line {
  std::int64_t number = 0;        // 1-based line number in the file
  std::string id;                 // as written, or "line-<number>"
  std::string model;              // as typed; aliases are resolved later
  generation::FlatParams params;  // as --param key=value texts would give them
};

// Reads raw lines with a bounded length. Blank lines and lines whose first
// non-blank character is "#" are passed over.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  enum class Next { kLine, kTooLong, kEnd };

  // The next line worth reading into `text` (without its newline). kTooLong
  // when it exceeds kMaxLineBytes: the rest of it is skipped, `text` is empty.
  Next Read(std::string& text);

  // The number of the line returned last.
  std::int64_t number() const { return number_; }

 private:
  std::istream& in_;
  std::int64_t number_ = 0;
};

// Parses one line's text into a task. The error's text is the reason alone,
// without the line number.
Result<Line> ParseLine(std::string_view text, std::int64_t number);

// A `params` object as the --param texts that would give the same values: a
// scalar as its text form, an array or object as JSON text, and the members
// of an object also under dotted keys ("camera_control.type").
Status FlattenParams(const nlohmann::json& params, generation::FlatParams& flat);

}  // namespace lumora::batch

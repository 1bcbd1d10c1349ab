#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

// The one JSON writer of the program, used for every JSON it writes (output
// for users and request bodies), so that all of it follows the same rules:
// "<", ">", "&", U+2028 and U+2029 escaped; control characters as \n, \r, \t
// or \u00XX; invalid UTF-8 as \ufffd; doubles in shortest round-trip form.
namespace lumora::json {

class Writer {
 public:
  // indent = true: two spaces per level, ": " after keys (a newline is not
  // appended; callers add it). indent = false: compact.
  explicit Writer(bool indent);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view value);
  void Int(std::int64_t value);
  // Fails the whole document (see Finish) for NaN and infinities.
  void Double(double value);
  void Bool(bool value);
  void Null();

  // Reserves room for a document of about `bytes` bytes.
  void Reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Hands the document to `sink` in blocks as it is written, so that one with
  // large strings is never held whole; Finish then returns what is left.
  // Only for documents that cannot fail (no doubles that may be NaN).
  void StreamTo(std::function<void(std::string_view)> sink) { sink_ = std::move(sink); }

  // The document, or an error when a value could not be written.
  Result<std::string> Finish() &&;

 private:
  void beforeValue();
  void newline();
  void flushIfLarge();

  bool indent_;
  std::string out_;
  std::vector<bool> has_items_;  // one entry per open container
  bool after_key_ = false;
  std::string error_;
  std::function<void(std::string_view)> sink_;
};

// Appends a JSON string literal (with quotes) for `text`.
void AppendQuoted(std::string& out, std::string_view text);

// The length of the literal AppendQuoted would write for `text`.
std::size_t QuotedLength(std::string_view text);

// Appends the escaped form of `text` without the quotes. A string can be
// escaped in slices when each slice ends on a character boundary.
void AppendEscaped(std::string& out, std::string_view text);

// Where the run of bytes starting at `pos` that AppendEscaped copies as they
// are (printable ASCII other than the quote, backslash, <, > and &) ends.
std::size_t PlainRunEnd(std::string_view text, std::size_t pos);

// The JSON form of a double: shortest round trip, plain for 1e-6 <= |x| < 1e21,
// otherwise exponent form such as 1e+21 or 1e-7. Fails for NaN and infinities.
Result<std::string> FormatDouble(double value);

}  // namespace lumora::json

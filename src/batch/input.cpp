/*
 * Reads the batch task file and turns each line into a Line. LineReader::Read pulls bytes straight
 * from the stream's buffer, caps each line at kMaxLineBytes and counts every physical line,
 * skipped ones included, so numbers match the file. ParseLine refuses NUL bytes and invalid UTF-8
 * before parsing the JSON, then checks each member and hands "params" to FlattenParams.
 * FlattenParams recursively stores every member as text under its full dotted name. Errors carry
 * only the reason, so the caller adds the line number.
 */
#include "batch/input.hpp"

#include <streambuf>
#include <utility>

#include "platform/format.hpp"
#include "platform/json.hpp"
#include "platform/json_any.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"

namespace lumora::batch {
namespace {

// A line that is empty or all whitespace, or whose first non-blank character is '#', is not
// returned by Read.
bool skippable(std::string_view text) {
  const std::string_view trimmed = format::TrimSpace(text);
  return trimmed.empty() || trimmed.front() == '#';
}

// The offset of the first byte that is not part of valid UTF-8, or npos.
std::size_t firstInvalidByte(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    // The loop relies on DecodeRune moving pos past a valid multibyte sequence. A negative result
    // means the sequence starting at start is invalid, so the offset of its first byte is
    // returned.
    if (format::DecodeRune(text, pos) < 0) return start;
  }
  return std::string_view::npos;
}

std::string jsonText(const nlohmann::json& value) {
  json::Writer writer(/*indent=*/false);
  json::WriteAny(writer, value);
  // When Finish fails, an empty text is returned.
  auto text = std::move(writer).Finish();
  return text ? *text : std::string();
}

// Gives a value as its --param text: a string bare without quotes, a boolean or null as its JSON
// word, an integer in decimal, a float through FormatDouble, and an array or object as compact
// JSON.
Result<std::string> scalarText(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return value.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return std::string(value.get<bool>() ? "true" : "false");
    case nlohmann::json::value_t::null:
      return std::string("null");
    case nlohmann::json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return json::FormatDouble(json::NumberAsDouble(value));
    default:
      return jsonText(value);
  }
}

Status flattenInto(const nlohmann::json& object, const std::string& prefix,
                   generation::FlatParams& flat) {
  // An object member is both stored whole as JSON text and recursed into. So
  // {"camera_control":{"type":"x"}} gives camera_control={"type":"x"} and camera_control.type=x.
  // When a literal dotted key and a nested one give the same name, whichever is written last wins.
  for (const auto& [key, value] : object.items()) {
    const std::string name = prefix + key;
    auto text = scalarText(value);
    if (!text) return Fail("params: " + format::Quote(name) + ": " + text.error().text());
    flat[name] = std::move(*text);
    if (value.is_object()) LUMORA_TRY(flattenInto(value, name + ".", flat));
  }
  return {};
}

std::string kindOf(const nlohmann::json& value) { return json::KindName(value, "value"); }

}  // namespace

LineReader::Next LineReader::Read(std::string& text) {
  std::streambuf* buffer = in_.rdbuf();
  while (true) {
    text.clear();
    // sgetc peeks without consuming, so the end of input is found before the count is raised. A
    // missing buffer also counts as the end.
    if (buffer == nullptr || buffer->sgetc() == std::char_traits<char>::eof()) return Next::kEnd;
    ++number_;
    bool too_long = false;
    while (true) {
      const int c = buffer->sbumpc();
      if (c == std::char_traits<char>::eof() || c == '\n') break;
      if (too_long) continue;
      // Past the limit, the text kept so far is dropped and its memory freed. The bytes up to the
      // newline are still consumed, so the next Read starts on the next line.
      if (text.size() >= kMaxLineBytes) {
        too_long = true;
        text.clear();
        text.shrink_to_fit();
        continue;
      }
      text.push_back(static_cast<char>(c));
    }
    if (too_long) return Next::kTooLong;
    // A CRLF ending leaves '\r' before the newline, so it is dropped.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // Skipped lines loop back, but number_ has already counted them.
    if (!skippable(text)) return Next::kLine;
  }
}

Status FlattenParams(const nlohmann::json& params, generation::FlatParams& flat) {
  if (!params.is_object()) return Fail("\"params\" must be an object, got " + kindOf(params));
  // Depth is checked before flattenInto runs, so its recursion is bounded by kMaxKeptDepth.
  if (!json::DepthAtMost(params, json::kMaxKeptDepth)) {
    return Fail("\"params\" nests deeper than " + std::to_string(json::kMaxKeptDepth) + " levels");
  }
  return flattenInto(params, "", flat);
}

Result<Line> ParseLine(std::string_view text, std::int64_t number) {
  if (text.find('\0') != std::string_view::npos) return Fail("contains a NUL byte");
  if (const std::size_t bad = firstInvalidByte(text); bad != std::string_view::npos) {
    // The position is 1-based: an invalid byte at offset 4 is reported as byte 5.
    return Fail("not valid UTF-8 (byte " + std::to_string(bad + 1) + ")");
  }
  auto parsed = json::ParseAnswer(text);
  if (!parsed) return Fail("not valid JSON: " + parsed.error().text());
  const nlohmann::json& object = *parsed;
  if (!object.is_object()) return Fail("expected a JSON object, got " + kindOf(object));

  Line line;
  line.number = number;
  // The default id comes from the file line number, e.g. line-12. An "id" member replaces it.
  line.id = "line-" + std::to_string(number);
  bool has_model = false;
  for (const auto& [key, value] : object.items()) {
    if (key == "id") {
      if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
        return Fail("\"id\" must be a non-empty string");
      }
      if (value.get_ref<const std::string&>().size() > kMaxIdBytes) {
        return Fail("\"id\" is longer than " + std::to_string(kMaxIdBytes) + " bytes");
      }
      line.id = value.get<std::string>();
    } else if (key == "model") {
      if (!value.is_string() || format::TrimSpace(value.get_ref<const std::string&>()).empty()) {
        return Fail("\"model\" must be a non-empty string");
      }
      line.model = value.get<std::string>();
      has_model = true;
    } else if (key == "params") {
      LUMORA_TRY(FlattenParams(value, line.params));
    } else {
      // A misspelt member would otherwise submit a task without what it meant.
      return Fail("unknown member " + format::Quote(key) +
                  " (a line holds \"id\", \"model\" and \"params\")");
    }
  }
  if (!has_model) return Fail("missing \"model\"");
  return line;
}

}  // namespace lumora::batch

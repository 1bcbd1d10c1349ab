#include "platform/json_parse.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/format.hpp"

namespace lumora::json {
namespace {

using Json = nlohmann::json;

// The code unit of a "\uXXXX" escape at `pos`, or -1 when there is none.
int escapedUnit(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  return format::Hex4(text.substr(pos + 2));
}

bool isHighSurrogate(int unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isSurrogate(int unit) { return unit >= 0xd800 && unit <= 0xdfff; }

// One pass over the text, aware of strings: checks the nesting depth and,
// only when the text needs it, builds a copy in which invalid UTF-8 and
// unpaired surrogate escapes inside strings are replaced by U+FFFD. Anything
// else that is malformed is left for the parser to report.
class Prescan {
 public:
  explicit Prescan(std::string_view text) : text_(text) {}

  Status Run() {
    std::size_t depth = 0;
    bool in_string = false;
    std::size_t pos = 0;
    while (pos < text_.size()) {
      const char c = text_[pos];
      if (!in_string) {
        if (c == '"') {
          in_string = true;
        } else if (c == '[' || c == '{') {
          if (++depth > kMaxParseDepth) {
            error_pos_ = pos;
            return Fail("JSON nested too deeply (more than " + std::to_string(kMaxParseDepth) +
                        " levels)");
          }
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        } else if (c == '\0') {
          // The parser would take a NUL byte for the end of the text and
          // ignore whatever follows it.
          error_pos_ = pos;
          return Fail("parse error at byte " + std::to_string(pos + 1) +
                      ": syntax error - unexpected NUL byte");
        }
        ++pos;
        continue;
      }
      if (c == '"') {
        in_string = false;
        ++pos;
      } else if (c == '\\') {
        pos = afterEscape(pos);
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        const std::size_t start = pos;
        if (format::DecodeRune(text_, pos) < 0) replace(start, pos, "\xef\xbf\xbd");
      } else {
        ++pos;
      }
    }
    return {};
  }

  // The text to parse: the original unless something was replaced.
  std::string_view Text() {
    if (!changed_) return text_;
    fixed_.append(text_.substr(copied_));
    copied_ = text_.size();
    return fixed_;
  }

  // Where Run failed.
  std::size_t ErrorPos() const { return error_pos_; }

 private:
  std::size_t afterEscape(std::size_t pos) {
    const int unit = escapedUnit(text_, pos);
    if (unit < 0) return pos + 2;  // another escape; the parser checks it
    if (isHighSurrogate(unit)) {
      const int next = escapedUnit(text_, pos + 6);
      if (next >= 0xdc00 && next <= 0xdfff) return pos + 12;
    }
    if (isSurrogate(unit)) replace(pos, pos + 6, "\\ufffd");
    return pos + 6;
  }

  void replace(std::size_t begin, std::size_t end, std::string_view with) {
    if (!changed_) fixed_.reserve(text_.size() + 16);
    changed_ = true;
    fixed_.append(text_.substr(copied_, begin - copied_));
    fixed_.append(with);
    copied_ = end;
  }

  std::string_view text_;
  bool changed_ = false;
  std::string fixed_;
  std::size_t copied_ = 0;
  std::size_t error_pos_ = 0;
};

// The parser's message without its "[json.exception.parse_error.101] " tag,
// as valid UTF-8 (it may quote bytes of the text).
std::string parserMessage(const Json::exception& e) {
  std::string text = e.what();
  if (const auto close = text.find("] "); text.starts_with("[json.") && close != text.npos) {
    text.erase(0, close + 2);
  }
  return format::ValidUTF8(text);
}

template <class Doc>
Result<Doc> parse(std::string_view text, std::size_t* error_offset) {
  Prescan scan(text);
  if (auto scanned = scan.Run(); !scanned) {
    if (error_offset != nullptr) *error_offset = scan.ErrorPos();
    return Fail(std::move(scanned).error());
  }
  const std::string_view input = scan.Text();
  try {
    return Doc::parse(input.begin(), input.end());
  } catch (const Json::parse_error& e) {
    // The parser counts the bytes it read, the failing one included.
    if (error_offset != nullptr) *error_offset = e.byte > 0 ? e.byte - 1 : 0;
    return Fail(parserMessage(e));
  } catch (const Json::exception& e) {
    if (error_offset != nullptr) *error_offset = input.size();
    return Fail(parserMessage(e));
  }
}

}  // namespace

Result<Json> ParseAnswer(std::string_view text) { return parse<Json>(text, nullptr); }

Result<nlohmann::ordered_json> ParseOrderedAnswer(std::string_view text,
                                                  std::size_t* error_offset) {
  return parse<nlohmann::ordered_json>(text, error_offset);
}

std::optional<std::size_t> DecodeStringBody(std::string& t) {
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < t.size()) {
    const auto c = static_cast<unsigned char>(t[in]);
    if (c < 0x20) return in;
    if (c != '\\') {
      t[out++] = t[in++];
      continue;
    }
    if (++in >= t.size()) return in;
    const char e = t[in++];
    // The one-letter escapes and what they stand for.
    static constexpr std::string_view kLetters = "\"\\/bfnrt";
    static constexpr std::string_view kMeanings = "\"\\/\b\f\n\r\t";
    const std::size_t letter = kLetters.find(e);
    const char simple = letter == kLetters.npos ? 0 : kMeanings[letter];
    if (simple == 0 && e != 'u') return in;
    if (simple != 0) {
      t[out++] = simple;
      continue;
    }
    std::int32_t r = format::Hex4(std::string_view(t).substr(in));
    if (r < 0) return in;
    in += 4;
    if (r >= 0xd800 && r < 0xdc00 && std::string_view(t).substr(in, 2) == "\\u") {
      const std::int32_t low = format::Hex4(std::string_view(t).substr(in + 2));
      if (low >= 0xdc00 && low < 0xe000) {
        r = 0x10000 + ((r - 0xd800) << 10) + (low - 0xdc00);
        in += 6;
      }
    }
    // A lone surrogate cannot be written as UTF-8.
    if (r >= 0xd800 && r < 0xe000) r = 0xfffd;
    std::string encoded;
    format::AppendRune(encoded, r);
    t.replace(out, encoded.size(), encoded);
    out += encoded.size();
  }
  t.resize(out);
  // Bytes that are not UTF-8 read as U+FFFD, as in every other string of an
  // answer; escapes only ever produce whole UTF-8 sequences.
  const bool ascii =
      std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) t = format::ValidUTF8(t);
  return std::nullopt;
}

Json NumbersAsDoubles(const Json& value) {
  Json out = value;
  std::vector<Json*> pending{&out};
  while (!pending.empty()) {
    Json* item = pending.back();
    pending.pop_back();
    if (item->is_number()) {
      *item = NumberAsDouble(*item);
    } else if (item->is_structured()) {
      for (auto& child : *item) pending.push_back(&child);
    }
  }
  return out;
}

}  // namespace lumora::json

#include "platform/json_parse.hpp"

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
            return Fail("JSON nested too deeply (more than " + std::to_string(kMaxParseDepth) +
                        " levels)");
          }
        } else if ((c == ']' || c == '}') && depth > 0) {
          --depth;
        } else if (c == '\0') {
          // The parser would take a NUL byte for the end of the text and
          // ignore whatever follows it.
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
Result<Doc> parse(std::string_view text) {
  Prescan scan(text);
  LUMORA_TRY(scan.Run());
  const std::string_view input = scan.Text();
  try {
    return Doc::parse(input.begin(), input.end());
  } catch (const Json::exception& e) {
    return Fail(parserMessage(e));
  }
}

}  // namespace

Result<Json> ParseAnswer(std::string_view text) { return parse<Json>(text); }

Result<nlohmann::ordered_json> ParseOrderedAnswer(std::string_view text) {
  return parse<nlohmann::ordered_json>(text);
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

#include "images/response_reader.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "platform/format.hpp"
#include "platform/json_read.hpp"
#include "platform/json_parse.hpp"

namespace lumora::images {
namespace {

using Json = nlohmann::json;

// A single pass over the answer. The general JSON reader copies every string
// through its token buffer one character at a time, which for a picture of
// tens of megabytes costs seconds and a third copy; here the pictures are
// appended run by run, and only small values go to the general reader.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }

  bool consume(char c) {
    skipSpace();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  std::unexpected<Error> syntaxError() const {
    return Fail("invalid JSON: syntax error at byte " + std::to_string(pos_));
  }

  // Decodes the string literal at the current position.
  Result<std::string> string() {
    skipSpace();
    if (peek() != '"') return syntaxError();
    ++pos_;
    std::string out;
    while (true) {
      std::size_t run = pos_;
      bool non_ascii = false;
      while (run < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        non_ascii |= c >= 0x80;
        ++run;
      }
      const std::string_view chunk = text_.substr(pos_, run - pos_);
      // Bytes that are not UTF-8 read as U+FFFD, as in every other answer.
      if (non_ascii) {
        out += format::ValidUTF8(chunk);
      } else {
        out.append(chunk);
      }
      pos_ = run;
      if (atEnd() || static_cast<unsigned char>(peek()) < 0x20) return syntaxError();
      if (peek() == '"') {
        ++pos_;
        return out;
      }
      ++pos_;  // the backslash
      if (atEnd()) return syntaxError();
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto rune = hex4();
          if (!rune) return syntaxError();
          std::int32_t r = *rune;
          if (r >= 0xd800 && r < 0xdc00 && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            auto low = hex4();
            if (low && *low >= 0xdc00 && *low < 0xe000) {
              r = 0x10000 + ((r - 0xd800) << 10) + (*low - 0xdc00);
            } else {
              pos_ = save;
            }
          }
          // A lone surrogate cannot be written as UTF-8.
          if (r >= 0xd800 && r < 0xe000) r = 0xfffd;
          format::AppendRune(out, r);
          break;
        }
        default:
          return syntaxError();
      }
    }
  }

  // The text of the value at the current position, checked to be valid JSON.
  Result<std::string_view> rawValue() {
    skipSpace();
    const std::size_t start = pos_;
    int depth = 0;
    do {
      if (atEnd()) return syntaxError();
      const char c = peek();
      if (c == '"') {
        LUMORA_TRY(string());
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos_;
      if (depth == 0 && c != '{' && c != '[') {
        // A scalar runs to the next delimiter.
        while (!atEnd() && std::string_view(",}] \t\r\n").find(peek()) == std::string_view::npos) {
          ++pos_;
        }
      }
    } while (depth > 0);
    const std::string_view raw = text_.substr(start, pos_ - start);
    if (!json::ParseAnswer(raw)) {
      pos_ = start;
      return syntaxError();
    }
    return raw;
  }

 private:
  std::optional<std::int32_t> hex4() {
    if (pos_ + 4 > text_.size()) return std::nullopt;
    std::int32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_ + i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return std::nullopt;
      value = value * 16 + digit;
    }
    pos_ += 4;
    return value;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

const char* kindOf(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

std::unexpected<Error> typeError(const std::string& member, char first, const char* expected) {
  return Fail("cannot read image response: member \"" + member + "\" is " + kindOf(first) +
              ", expected " + expected);
}

// Reads a text member; JSON null leaves it as it is.
Status readText(Scanner& in, const std::string& member, std::string& out) {
  in.skipSpace();
  const char first = in.peek();
  if (first == '"') {
    auto text = in.string();
    if (!text) return Fail(std::move(text).error());
    out = std::move(*text);
    return {};
  }
  auto raw = in.rawValue();
  if (!raw) return Fail(std::move(raw).error());
  if (first == 'n') return {};
  return typeError(member, first, "string");
}

Status readImage(Scanner& in, ImageData& image) {
  in.skipSpace();
  const char first = in.peek();
  if (first != '{') {
    auto raw = in.rawValue();
    if (!raw) return Fail(std::move(raw).error());
    if (first == 'n') return {};
    return typeError("data", first, "object");
  }
  in.consume('{');
  if (in.consume('}')) return {};
  do {
    auto key = in.string();
    if (!key) return Fail(std::move(key).error());
    if (!in.consume(':')) return in.syntaxError();
    if (*key == "b64_json") {
      LUMORA_TRY(readText(in, *key, image.b64_json));
    } else if (*key == "url") {
      LUMORA_TRY(readText(in, *key, image.url));
    } else if (*key == "revised_prompt") {
      LUMORA_TRY(readText(in, *key, image.revised_prompt));
    } else {
      LUMORA_TRY(in.rawValue());
    }
  } while (in.consume(','));
  if (!in.consume('}')) return in.syntaxError();
  return {};
}

Status readMember(Scanner& in, const std::string& key, GenerateResponse& response) {
  if (key == "data") {
    in.skipSpace();
    const char first = in.peek();
    if (first != '[') {
      auto raw = in.rawValue();
      if (!raw) return Fail(std::move(raw).error());
      if (first == 'n') return {};
      return typeError(key, first, "array");
    }
    in.consume('[');
    response.data.clear();
    if (in.consume(']')) return {};
    do {
      LUMORA_TRY(readImage(in, response.data.emplace_back()));
    } while (in.consume(','));
    if (!in.consume(']')) return in.syntaxError();
    return {};
  }
  if (key == "background") return readText(in, key, response.background);
  if (key == "output_format") return readText(in, key, response.output_format);
  if (key == "quality") return readText(in, key, response.quality);
  if (key == "size") return readText(in, key, response.size);

  auto raw = in.rawValue();
  if (!raw) return Fail(std::move(raw).error());
  if (key == "created") {
    auto parsed = json::ParseAnswer(*raw);
    if (!parsed) return Fail(std::move(parsed).error());
    const Json& value = *parsed;
    if (value.is_null()) return {};
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      response.created = value.get<std::int64_t>();
    } else if (value.is_number_unsigned() &&
               value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      response.created = static_cast<std::int64_t>(value.get<std::uint64_t>());
    } else {
      return typeError(key, raw->front(), "integer");
    }
  } else if (key == "usage") {
    auto value = json::ParseAnswer(*raw);
    if (!value) return Fail(std::move(value).error());
    if (!json::DepthAtMost(*value, json::kMaxKeptDepth)) {
      return Fail("cannot read image response: member \"usage\" nests deeper than " +
                  std::to_string(json::kMaxKeptDepth) + " levels");
    }
    if (value->is_null()) {
      response.usage.reset();
    } else {
      response.usage = json::NumbersAsDoubles(*value);
    }
  }
  return {};
}

}  // namespace

Result<GenerateResponse> readGenerateResponse(std::string body) {
  GenerateResponse response;
  {
    Scanner in(body);
    in.skipSpace();
    if (in.peek() != '{') {
      auto raw = in.rawValue();
      if (!raw) return Fail(std::move(raw).error());
      in.skipSpace();
      if (!in.atEnd()) return in.syntaxError();
      if (raw->front() == 'n') return response;
      return Fail(std::string("cannot read image response: the answer is ") + kindOf(raw->front()) +
                  ", expected object");
    }
    in.consume('{');
    if (!in.consume('}')) {
      do {
        auto key = in.string();
        if (!key) return Fail(std::move(key).error());
        if (!in.consume(':')) return in.syntaxError();
        LUMORA_TRY(readMember(in, *key, response));
      } while (in.consume(','));
      if (!in.consume('}')) return in.syntaxError();
    }
    in.skipSpace();
    if (!in.atEnd()) return in.syntaxError();
  }
  return response;
}

}  // namespace lumora::images

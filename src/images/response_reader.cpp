#include "images/response_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/format.hpp"
#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/memory.hpp"

namespace lumora::images {
namespace {

using Json = nlohmann::json;

// A picture (a b64_json text of `data`) set aside while the answer arrives.
// The answer's text keeps an empty literal in its place.
struct Picture {
  std::size_t skeleton_pos = 0;  // of the empty literal's opening quote
  std::size_t body_start = 0;    // of the first byte inside the quotes
  std::size_t body_length = 0;   // bytes between the quotes
  bool keep = true;
  // A picture that is only measured counts its plain prefix here and keeps
  // the text from its first escape or control character on in `text`.
  std::size_t measured = 0;
  std::string text;   // as received until decoded, then decoded
  bool plain = true;  // no escape or control character in `text`
  bool terminated = false;
};

std::optional<std::int32_t> hexValue(std::string_view text) {
  if (text.size() < 4) return std::nullopt;
  std::int32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = text[i];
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
  return value;
}

// Decodes the escapes of a picture in place (no escape is shorter than what
// it stands for) and reports a malformed one at its place in the answer.
Status decodePicture(Picture& picture) {
  if (picture.plain) return {};
  std::string& t = picture.text;
  const std::size_t base = picture.body_start + picture.measured;
  const auto error = [&](std::size_t at) {
    return Fail("invalid JSON: syntax error at byte " + std::to_string(base + at));
  };
  std::size_t in = 0;
  std::size_t out = 0;
  while (in < t.size()) {
    const auto c = static_cast<unsigned char>(t[in]);
    if (c < 0x20) return error(in);
    if (c != '\\') {
      t[out++] = t[in++];
      continue;
    }
    if (++in >= t.size()) return error(in);
    const char e = t[in++];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return error(in);
    }
    if (simple != 0) {
      t[out++] = simple;
      continue;
    }
    auto rune = hexValue(std::string_view(t).substr(in));
    if (!rune) return error(in);
    in += 4;
    std::int32_t r = *rune;
    if (r >= 0xd800 && r < 0xdc00 && std::string_view(t).substr(in, 2) == "\\u") {
      auto low = hexValue(std::string_view(t).substr(in + 2));
      if (low && *low >= 0xdc00 && *low < 0xe000) {
        r = 0x10000 + ((r - 0xd800) << 10) + (*low - 0xdc00);
        in += 6;
      }
    }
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
  t.shrink_to_fit();
  picture.plain = true;
  return {};
}

// A single pass over the answer without its pictures. The general JSON
// reader copies every string through its token buffer one character at a
// time, which for a picture of tens of megabytes costs seconds and a third
// copy; here strings are appended run by run, the pictures were set aside
// while the answer arrived, and only small values go to the general reader.
class Scanner {
 public:
  Scanner(std::string_view text, std::vector<Picture>& pictures, std::size_t body_size)
      : text_(text), pictures_(pictures), body_size_(body_size) {}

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

  std::unexpected<Error> syntaxError() const { return syntaxErrorAt(bodyOffset(pos_)); }

  static std::unexpected<Error> syntaxErrorAt(std::size_t offset) {
    return Fail("invalid JSON: syntax error at byte " + std::to_string(offset));
  }

  // The length of the last picture that was measured instead of kept.
  std::optional<std::size_t> takeMeasured() { return std::exchange(measured_, std::nullopt); }

  // Decodes the string literal at the current position.
  Result<std::string> string() {
    skipSpace();
    if (peek() != '"') return syntaxError();
    if (Picture* picture = pictureAt(pos_)) return takePicture(*picture);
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
  // The set-aside picture whose literal stands at `pos`, if any.
  Picture* pictureAt(std::size_t pos) {
    while (next_picture_ < pictures_.size() && pictures_[next_picture_].skeleton_pos < pos) {
      ++next_picture_;
    }
    if (next_picture_ < pictures_.size() && pictures_[next_picture_].skeleton_pos == pos) {
      return &pictures_[next_picture_];
    }
    return nullptr;
  }

  // Where `pos` of the text lies in the answer as received.
  std::size_t bodyOffset(std::size_t pos) const {
    std::size_t offset = pos;
    for (const Picture& picture : pictures_) {
      if (picture.skeleton_pos >= pos) break;
      offset += picture.body_length;
    }
    return offset;
  }

  Result<std::string> takePicture(Picture& picture) {
    LUMORA_TRY(decodePicture(picture));
    if (!picture.terminated) return syntaxErrorAt(body_size_);
    pos_ += 2;  // the empty literal left in its place
    if (picture.keep) return std::move(picture.text);
    measured_ = picture.measured + picture.text.size();
    return std::string();
  }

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
  std::vector<Picture>& pictures_;
  std::size_t next_picture_ = 0;
  std::size_t body_size_;
  std::optional<std::size_t> measured_;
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
      if (auto measured = in.takeMeasured()) image.b64_json_size = *measured;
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

struct GenerateResponseReader::State {
  bool keep_pictures = true;
  std::int64_t expected_size = -1;
  std::size_t received = 0;
  std::string skeleton;
  std::vector<Picture> pictures;
  std::vector<char> open;  // '{' or '[' for each open container
  bool expect_key = false;
  bool in_string = false;
  bool escaped = false;
  bool string_is_key = false;
  bool in_picture = false;
  std::string key;       // the key being read (its first bytes)
  std::string last_key;  // the last key read at any depth
  std::string member;    // the last key read in the answer's own object
};

namespace {

constexpr std::size_t kKeyPrefix = 16;  // enough to tell the known keys apart

// Bytes that end a plain run inside a string: a picture with any of them is
// decoded and checked once it is complete.
constexpr auto kStringStop = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (int c = 0x80; c < 0x100; ++c) table[c] = true;
  table['"'] = table['\\'] = true;
  return table;
}();

std::size_t stringRunEnd(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
#if defined(__SSE2__)
  // Sixteen bytes per step; a signed compare below 0x20 also catches every
  // byte from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (pos + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i stop =
        _mm_or_si128(_mm_cmplt_epi8(v, space),
                     _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(stop); mask != 0) {
      return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#endif
  while (pos < text.size() && !kStringStop[p[pos]]) ++pos;
  return pos;
}

}  // namespace

GenerateResponseReader::GenerateResponseReader(bool keep_pictures)
    : state_(std::make_unique<State>()) {
  state_->keep_pictures = keep_pictures;
}

GenerateResponseReader::~GenerateResponseReader() = default;

void GenerateResponseReader::ExpectSize(std::int64_t bytes) { state_->expected_size = bytes; }

void GenerateResponseReader::Feed(std::string_view piece) {
  State& st = *state_;
  std::size_t pos = 0;
  while (pos < piece.size()) {
    if (st.in_picture) {
      Picture& picture = st.pictures.back();
      if (st.escaped) {
        // The byte after a backslash is kept as it is, a quote included.
        picture.text += piece[pos++];
        ++picture.body_length;
        st.escaped = false;
        continue;
      }
      const std::size_t run = stringRunEnd(piece, pos);
      if (!picture.keep && picture.text.empty()) {
        picture.measured += run - pos;
      } else {
        picture.text.append(piece.data() + pos, run - pos);
      }
      picture.body_length += run - pos;
      pos = run;
      if (pos >= piece.size()) break;
      const char c = piece[pos++];
      if (c == '"') {
        st.in_picture = st.in_string = false;
        picture.terminated = true;
        st.skeleton += '"';
        continue;
      }
      // An escape, a control character or a byte beyond ASCII: kept for
      // decoding, which checks it.
      picture.plain = false;
      picture.text += c;
      ++picture.body_length;
      st.escaped = c == '\\';
      continue;
    }
    if (st.in_string) {
      const std::size_t run = st.escaped ? pos : stringRunEnd(piece, pos);
      if (st.string_is_key && st.key.size() < kKeyPrefix) {
        st.key.append(piece.data() + pos, std::min(run - pos, kKeyPrefix - st.key.size()));
      }
      st.skeleton.append(piece.data() + pos, run - pos);
      pos = run;
      if (pos >= piece.size()) break;
      const char c = piece[pos++];
      st.skeleton += c;
      if (st.string_is_key && st.key.size() < kKeyPrefix) st.key += c;
      if (st.escaped) {
        st.escaped = false;
      } else if (c == '\\') {
        st.escaped = true;
      } else if (c == '"') {
        st.in_string = false;
        if (st.string_is_key) {
          st.key.pop_back();  // the closing quote
          st.last_key = st.key;
          if (st.open.size() == 1) st.member = st.key;
        }
      }
      continue;
    }
    const char c = piece[pos++];
    st.skeleton += c;
    switch (c) {
      case '{':
        st.open.push_back('{');
        st.expect_key = true;
        break;
      case '[':
        st.open.push_back('[');
        st.expect_key = false;
        break;
      case '}':
      case ']':
        if (!st.open.empty()) st.open.pop_back();
        st.expect_key = false;
        break;
      case ',':
        st.expect_key = !st.open.empty() && st.open.back() == '{';
        break;
      case ':':
        st.expect_key = false;
        break;
      case '"': {
        st.in_string = true;
        st.escaped = false;
        st.string_is_key = st.expect_key && !st.open.empty() && st.open.back() == '{';
        st.key.clear();
        const bool picture = !st.string_is_key && st.open.size() == 3 && st.open[0] == '{' &&
                             st.open[1] == '[' && st.open[2] == '{' && st.member == "data" &&
                             st.last_key == "b64_json";
        if (picture) {
          Picture& p = st.pictures.emplace_back();
          p.skeleton_pos = st.skeleton.size() - 1;
          p.body_start = st.received + pos;
          p.keep = st.keep_pictures;
          if (p.keep && st.expected_size > 0) {
            // The rest of the answer bounds the picture: one allocation.
            const auto rest = static_cast<std::size_t>(st.expected_size) -
                              std::min<std::size_t>(p.body_start, st.expected_size);
            p.text.reserve(std::min<std::size_t>(rest, std::size_t{1} << 30));
            memory::AdviseHugePages(p.text.data(), p.text.capacity());
          }
          st.in_picture = true;
        }
        break;
      }
      default:
        break;
    }
  }
  st.received += piece.size();
}

Result<GenerateResponse> GenerateResponseReader::Finish() {
  State& st = *state_;
  GenerateResponse response;
  Scanner in(st.skeleton, st.pictures, st.received);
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
  return response;
}

Result<GenerateResponse> readGenerateResponse(std::string_view body) {
  GenerateResponseReader reader;
  reader.Feed(body);
  return reader.Finish();
}

}  // namespace lumora::images

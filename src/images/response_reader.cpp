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

#include "platform/json_parse.hpp"
#include "platform/json_read.hpp"
#include "platform/memory.hpp"

namespace lumora::images {
namespace {

using Doc = nlohmann::ordered_json;

// A picture (a b64_json text of `data`) set aside while the answer arrives.
// The answer's text keeps a literal in its place that holds a NUL and the
// picture's number: "\u00000" for the first.
struct Picture {
  std::size_t skeleton_pos = 0;   // of the literal's opening quote
  std::size_t marker_length = 0;  // bytes between the literal's quotes
  std::size_t body_start = 0;     // of the first byte inside the quotes
  std::size_t body_length = 0;    // bytes between the quotes
  bool keep = true;
  // A picture that is only measured counts its plain prefix here and keeps
  // the text from its first escape or control character on in `text`.
  std::size_t measured = 0;
  std::string text;   // as received until decoded, then decoded
  bool plain = true;  // no escape or control character in `text`
  bool terminated = false;
  bool taken = false;
};

// Decodes the escapes of a picture in place; the offset in the answer of a
// malformed one, if any.
std::optional<std::size_t> decodePicture(Picture& picture) {
  if (picture.plain) return std::nullopt;
  const auto bad = json::DecodeStringBody(picture.text);
  if (bad) return picture.body_start + picture.measured + *bad;
  picture.text.shrink_to_fit();
  picture.plain = true;
  return std::nullopt;
}

// Where `pos` of the answer without its pictures lies in the answer as received.
std::size_t answerOffset(const std::vector<Picture>& pictures, std::size_t pos) {
  std::int64_t offset = static_cast<std::int64_t>(pos);
  for (const Picture& picture : pictures) {
    if (picture.skeleton_pos >= pos) break;
    offset += static_cast<std::int64_t>(picture.body_length) -
              static_cast<std::int64_t>(picture.marker_length);
  }
  return static_cast<std::size_t>(std::max<std::int64_t>(offset, 0));
}

// The picture a b64_json member's literal stands for, when it is one of the
// set-aside pictures'. The NUL keeps a text the answer gives (a b64_json named
// with an escape is not set aside) from being taken for one by accident.
Picture* pictureOf(std::string_view literal, std::vector<Picture>& pictures) {
  if (literal.size() < 2 || literal.size() > 20 || literal[0] != '\0' ||
      !std::all_of(literal.begin() + 1, literal.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return nullptr;
  }
  const std::size_t index = std::stoull(std::string(literal.substr(1)));
  if (index >= pictures.size() || pictures[index].taken) return nullptr;
  return &pictures[index];
}

Status readImage(json::Reader& reader, Doc& item, std::vector<Picture>& pictures,
                 ImageData& image) {
  if (item.is_null()) return {};
  if (!item.is_object()) return Fail(reader.TypeError("data", item, "object"));
  for (auto& [key, value] : item.items()) {
    if (key == "b64_json") {
      if (value.is_string()) {
        if (Picture* picture = pictureOf(value.get_ref<const std::string&>(), pictures)) {
          picture->taken = true;
          if (picture->keep) {
            image.b64_json = std::move(picture->text);
          } else {
            image.b64_json.clear();
            image.b64_json_size = picture->measured + picture->text.size();
          }
          continue;
        }
      }
      LUMORA_TRY(reader.Value(std::move(value), key, image.b64_json));
    } else if (key == "url") {
      LUMORA_TRY(reader.Value(std::move(value), key, image.url));
    } else if (key == "revised_prompt") {
      LUMORA_TRY(reader.Value(std::move(value), key, image.revised_prompt));
    }
  }
  return {};
}

// The answer's members in their order: unknown ones ignored, null leaving a
// field as it is, a member of another JSON type failing the read.
Result<GenerateResponse> readResponse(Doc& doc, std::vector<Picture>& pictures) {
  GenerateResponse response;
  json::Reader reader({"image response", json::Wording::kMember});
  LUMORA_TRY(reader.Object(doc));
  if (doc.is_null()) return response;
  for (auto& [key, value] : doc.items()) {
    if (key == "data") {
      if (value.is_null()) continue;
      if (!value.is_array()) return Fail(reader.TypeError(key, value, "array"));
      response.data.clear();
      for (auto& item : value) {
        LUMORA_TRY(readImage(reader, item, pictures, response.data.emplace_back()));
      }
    } else if (std::string* text = key == "background"      ? &response.background
                                   : key == "output_format" ? &response.output_format
                                   : key == "quality"       ? &response.quality
                                   : key == "size"          ? &response.size
                                                            : nullptr) {
      LUMORA_TRY(reader.Value(std::move(value), key, *text));
    } else if (key == "created") {
      LUMORA_TRY(reader.Value(value, key, response.created));
    } else if (key == "usage") {
      if (!json::DepthAtMost(value, json::kMaxKeptDepth)) {
        return Fail(json::TooDeep(reader.record(), key));
      }
      if (value.is_null()) {
        response.usage.reset();
      } else {
        response.usage = json::NumbersAsDoubles(nlohmann::json(value));
      }
    }
  }
  return response;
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
      case '[':
        st.open.push_back(c);
        st.expect_key = c == '{';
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
          const std::string marker = "\\u0000" + std::to_string(st.pictures.size());
          Picture& p = st.pictures.emplace_back();
          p.skeleton_pos = st.skeleton.size() - 1;
          p.marker_length = marker.size();
          st.skeleton += marker;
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
  // The first syntax error in the answer's order, in a picture or in the rest.
  std::optional<std::size_t> bad;
  for (Picture& picture : st.pictures) {
    bad = decodePicture(picture);
    if (!bad && !picture.terminated) bad = st.received;
    if (bad) break;
  }
  std::size_t skeleton_error = 0;
  auto doc = json::ParseOrderedAnswer(st.skeleton, &skeleton_error);
  if (!doc) {
    const std::size_t at = answerOffset(st.pictures, skeleton_error);
    if (!bad || at < *bad) bad = at;
  }
  if (bad) return Fail("invalid JSON: syntax error at byte " + std::to_string(*bad));
  return readResponse(*doc, st.pictures);
}

Result<GenerateResponse> ReadGenerateResponse(std::string_view body) {
  GenerateResponseReader reader;
  reader.Feed(body);
  return reader.Finish();
}

}  // namespace lumora::images

/*
 * Builds JSON text by appending to one string. Begin and End calls push and pop a per-container
 * flag in has_items_. Every value first calls beforeValue, which writes the comma and indentation
 * unless a Key has just set after_key_. Strings are escaped by copying the plain runs that
 * PlainRunEnd finds and escaping the remaining bytes one decoded character at a time. A double
 * that FormatDouble rejects is kept in error_ and only reported by Finish. With a sink set, the
 * buffer is handed out whenever it reaches kStreamBlock.
 */
#include "platform/json.hpp"

#include <array>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <charconv>
#include <cmath>

#include "platform/format.hpp"

namespace lumora::json {
namespace {

// The shortest round-trip digits of `value` written without an exponent. For
// large magnitudes this pads with zeros (2^60 is 1152921504606847000) rather
// than printing the exact binary value, so every JSON reader gets the same
// double back and the text stays as short as the value's precision.
std::string plainShortest(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, end);  // e.g. "-1.152921504606847e+18"
  const auto epos = sci.find('e');
  int exp = 0;
  // std::from_chars rejects a leading '+', so the sign is skipped here; a '-' is left for
  // from_chars to read.
  std::from_chars(sci.data() + epos + (sci[epos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string_view mantissa = sci.substr(0, epos);
  std::string out;
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // Example: 1.5e-3 gives digits "15" and exp -3, so two zeros follow "0." and the result is
  // "0.0015".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return out;
}

}  // namespace

Writer::Writer(bool indent) : indent_(indent) {}

void Writer::newline() {
  out_ += '\n';
  // Two spaces for each open container; EndObject and EndArray pop before calling this, so the
  // closing bracket lines up with its opener.
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::beforeValue() {
  // Key has already written the separator and indentation, so the value follows it on the same
  // line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value has no container and needs no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  // Marks the container as non-empty so the next item gets a comma and the closing bracket goes on
  // its own line.
  has_items_.back() = true;
  if (indent_) newline();
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  has_items_.push_back(false);
}

void Writer::EndObject() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  // An empty container closes at once as {} or [], with no newline inside.
  if (indent_ && had) newline();
  out_ += '}';
}

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  has_items_.push_back(false);
}

void Writer::EndArray() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (indent_ && had) newline();
  out_ += ']';
}

void Writer::Key(std::string_view key) {
  beforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ ? ": " : ":";
  after_key_ = true;
}

namespace {

constexpr std::size_t kStreamBlock = 256 * 1024;

// The end of a slice of at most `limit` bytes of `text` from `pos` that does
// not cut a UTF-8 sequence in two.
std::size_t sliceEnd(std::string_view text, std::size_t pos, std::size_t limit) {
  std::size_t end = pos + limit;
  // Otherwise text[end] exists; a byte of the form 10xxxxxx continues a sequence, so the slice is
  // moved back to start before it. It never shrinks below one byte.
  if (end >= text.size()) return text.size();
  while (end > pos + 1 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return end;
}

}  // namespace

void Writer::flushIfLarge() {
  if (sink_ && out_.size() >= kStreamBlock) {
    sink_(out_);
    out_.clear();
  }
}

void Writer::String(std::string_view value) {
  beforeValue();
  // Without a sink, or for a short string, the string is escaped whole. Otherwise it is escaped in
  // slices of at most kStreamBlock input bytes, flushing between slices.
  if (!sink_ || value.size() < kStreamBlock) {
    AppendQuoted(out_, value);
    flushIfLarge();
    return;
  }
  out_ += '"';
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t end = sliceEnd(value, pos, kStreamBlock);
    AppendEscaped(out_, value.substr(pos, end - pos));
    pos = end;
    flushIfLarge();
  }
  out_ += '"';
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  // Twenty characters suffice for the longest int64, "-9223372036854775808".
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void Writer::Double(double value) {
  beforeValue();
  auto text = FormatDouble(value);
  if (!text) {
    // Only the first failure is kept; "null" keeps the document well formed.
    if (error_.empty()) error_ = text.error().text();
    out_ += "null";
    return;
  }
  out_ += *text;
}

void Writer::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

Result<std::string> Writer::Finish() && {
  // Rvalue-qualified, so out_ can be moved out rather than copied.
  if (!error_.empty()) return Fail(error_);
  return std::move(out_);
}

namespace {

// Bytes that AppendEscaped cannot copy as they are.
constexpr auto kSpecial = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    // Every byte from 0x80 up is marked, so that non-ASCII input is decoded and checked rather
    // than copied blindly.
    table[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return table;
}();

}  // namespace

std::size_t PlainRunEnd(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Large Base64 payloads are all plain: test sixteen bytes per step. A
  // signed compare below 0x20 also catches every byte from 0x80 up.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  // Only whole 16-byte blocks are loaded; the byte loop after the block handles the tail and any
  // input without SSE2.
  while (pos + 16 <= size) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(v, less)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, greater), _mm_cmpeq_epi8(v, amp))));
    if (const int mask = _mm_movemask_epi8(special); mask != 0) {
      // Bit i of the mask is byte i of the block; a mask of 0b100 means the third byte is special,
      // giving pos + 2.
      return pos + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    pos += 16;
  }
#endif
  while (pos < size && !kSpecial[p[pos]]) ++pos;
  return pos;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t run = PlainRunEnd(text, pos);
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;
    const std::size_t start = pos;
    // DecodeRune moves pos past the sequence; a result of -1 marks bytes that do not decode.
    const std::int32_t r = format::DecodeRune(text, pos);
    if (const char* escape = format::ShortEscape(r)) {
      out += escape;
      continue;
    }
    switch (r) {
      case -1:
        out += "\\ufffd";
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&') {
          out += "\\u00";
          format::AppendHex(out, static_cast<std::uint32_t>(r));
        } else {
          // Any other decoded character, including valid non-ASCII, is copied as its original
          // bytes.
          out.append(text.data() + start, pos - start);
        }
    }
  }
}

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  AppendEscaped(out, text);
  out += '"';
}

std::size_t QuotedLength(std::string_view text) {
  // Starts at 2 to count the two quotes.
  std::size_t length = 2;
  std::string escaped;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t run = PlainRunEnd(text, pos);
    length += run - pos;
    pos = run;
    if (pos >= text.size()) break;
    // Escape the rest of this character sequence on its own and count it.
    std::size_t next = pos;
    format::DecodeRune(text, next);
    escaped.clear();
    // Only one character at a time is escaped into the reused buffer; plain runs are counted
    // without copying.
    AppendEscaped(escaped, text.substr(pos, next - pos));
    length += escaped.size();
    pos = next;
  }
  return length;
}

Result<std::string> FormatDouble(double value) {
  if (std::isnan(value) || std::isinf(value)) {
    return Fail("json: unsupported value: " + format::G(value));
  }
  char buf[64];
  const double abs = std::fabs(value);
  // Zero and magnitudes in [1e-6, 1e21) are written in plain form; all others use an exponent.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, end);
    // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
    const auto epos = s.find('e');
    // This matches only a two-digit exponent beginning with 0, such as "e-07"; three-digit
    // exponents are left unchanged.
    if (epos != std::string::npos && epos + 2 < s.size() && s[epos + 2] == '0' &&
        s.size() - epos == 4) {
      s.erase(epos + 2, 1);
    }
    return s;
  }
  return plainShortest(value);
}

}  // namespace lumora::json

#include "platform/json.hpp"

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
  out_.append(has_items_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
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

void Writer::String(std::string_view value) {
  beforeValue();
  AppendQuoted(out_, value);
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void Writer::Double(double value) {
  beforeValue();
  auto text = FormatDouble(value);
  if (!text) {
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
  if (!error_.empty()) return Fail(error_);
  return std::move(out_);
}

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Copy runs of plain ASCII at once; large Base64 payloads are all plain.
    std::size_t run = pos;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++run;
    }
    out.append(text.data() + pos, run - pos);
    pos = run;
    if (pos >= text.size()) break;
    const std::size_t start = pos;
    const std::int32_t r = format::DecodeRune(text, pos);
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case -1: out += "\\ufffd"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&') {
          out += "\\u00";
          out += kHex[r >> 4];
          out += kHex[r & 0xf];
        } else {
          out.append(text.data() + start, pos - start);
        }
    }
  }
  out += '"';
}

Result<std::string> FormatDouble(double value) {
  if (std::isnan(value) || std::isinf(value)) {
    return Fail("json: unsupported value: " + format::G(value));
  }
  char buf[64];
  const double abs = std::fabs(value);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, end);
    // Exponents are written without a leading zero: 1e-07 becomes 1e-7.
    const auto epos = s.find('e');
    if (epos != std::string::npos && epos + 2 < s.size() && s[epos + 2] == '0' &&
        s.size() - epos == 4) {
      s.erase(epos + 2, 1);
    }
    return s;
  }
  return plainShortest(value);
}

}  // namespace lumora::json

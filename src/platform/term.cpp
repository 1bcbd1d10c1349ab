#include "platform/term.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/format.hpp"

namespace lumora::term {

bool ColorEnabled(const env::Environment& environment) {
  if (!environment.Get("NO_COLOR").empty()) return false;
  if (environment.Get("TERM") == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

std::string Paint(Style style, std::string_view text, bool color) {
  if (!color) return std::string(text);
  const char* start = "";
  const char* reset = "0";
  switch (style) {
    case Style::kBold:
      start = "1";
      reset = "22";
      break;
    case Style::kGreen:
      start = "32";
      break;
    case Style::kYellow:
      start = "33";
      break;
    case Style::kCyan:
      start = "36";
      break;
    case Style::kGrey:
      start = "90";
      break;
    case Style::kBoldGreen:
      start = "1;32";
      reset = "22;0";
      break;
  }
  std::string out = "\x1b[";
  out += start;
  out += 'm';
  out += text;
  out += "\x1b[";
  out += reset;
  out += 'm';
  return out;
}

namespace {

bool needsEscape(unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c >= 0x7f; }

void appendEscape(std::string& out, std::int32_t rune, unsigned char raw) {
  char buf[16];
  switch (rune) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (rune < 0) {
    std::snprintf(buf, sizeof buf, "\\x%02x", raw);
  } else if (rune < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(rune));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(rune));
  }
  out += buf;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && !needsEscape(static_cast<unsigned char>(text[pos]))) ++pos;
  if (pos == text.size()) return std::string(text);

  std::string out(text.substr(0, pos));
  out.reserve(text.size() + 16);
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!needsEscape(c)) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const std::int32_t rune = format::DecodeRune(text, pos);
    // The bidirectional embeddings, overrides and isolates would make the
    // text after them read in another order than it is stored.
    const bool bidi = (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069);
    const bool control = rune < 0 || rune < 0x20 || (rune >= 0x7f && rune <= 0x9f) || bidi;
    if (control) {
      appendEscape(out, rune, c);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace lumora::term

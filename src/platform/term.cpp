/*
 * Decides whether to colour output, wraps text in ANSI SGR sequences, and escapes outside text for
 * a terminal. Printable skips the leading bytes that need no look and returns the input unchanged
 * when none do. Otherwise it copies that prefix and walks the rest. Bytes needing a look are
 * decoded as UTF-8 when decode is set. escaped then decides from the Escaping options whether each
 * character is kept as its bytes or replaced through appendEscape.
 */
#include "platform/term.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/format.hpp"

namespace lumora::term {

bool ColorEnabled(const env::Environment& environment) {
  if (!environment.Get("NO_COLOR").empty()) return false;
  if (environment.Get("TERM") == "dumb") return false;
  // isatty returns 1 only for a terminal and 0 otherwise.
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
      // Bold is ended with 22, which turns off only intensity. The other styles reset everything
      // with 0; for example, kGreen on "ok" gives ESC[32m ok ESC[0m.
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

bool keptControl(unsigned char c, const Escaping& escaping) {
  return (c == '\n' && escaping.keep_newline) || (c == '\t' && escaping.keep_tab);
}

bool needsLook(unsigned char c, const Escaping& escaping) {
  if (c < 0x20) return !keptControl(c, escaping);
  // This is a cheap byte filter. With decoding on, every byte from 0x7f up may start a multibyte
  // character and goes through the decoder; without it, only DEL does.
  return escaping.decode ? c >= 0x7f : c == 0x7f;
}

bool letterEscape(std::string& out, std::int32_t rune, Escaping::Letters letters) {
  const char* letter = nullptr;
  if (letters == Escaping::Letters::kBell) {
    switch (rune) {
      case '\a':
        letter = "\\a";
        break;
      case '\b':
        letter = "\\b";
        break;
      case '\f':
        letter = "\\f";
        break;
      case '\r':
        letter = "\\r";
        break;
      case '\v':
        letter = "\\v";
        break;
      default:
        break;
    }
  } else if (letters == Escaping::Letters::kLineBreaks) {
    switch (rune) {
      case '\n':
        letter = "\\n";
        break;
      case '\r':
        letter = "\\r";
        break;
      case '\t':
        letter = "\\t";
        break;
      default:
        break;
    }
  }
  // kNone and characters without a letter fall through, so the caller uses a hex escape instead.
  if (letter == nullptr) return false;
  out += letter;
  return true;
}

// Whether a decoded character (-1 for a byte that is not UTF-8) is escaped.
bool escaped(std::int32_t rune, const Escaping& escaping) {
  // Invalid bytes are escaped unless kept. C1 controls U+0080 to U+009F and DEL are always
  // escaped, whatever the options.
  if (rune < 0) return escaping.invalid != Escaping::Invalid::kKept;
  if (rune < 0x20) return !keptControl(static_cast<unsigned char>(rune), escaping);
  if (rune >= 0x7f && rune <= 0x9f) return true;
  // The bidirectional embeddings, overrides and isolates would make the
  // text after them read in another order than it is stored.
  if (escaping.bidi && ((rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069))) {
    return true;
  }
  return escaping.line_separators && (rune == 0x2028 || rune == 0x2029);
}

void appendEscape(std::string& out, std::int32_t rune, unsigned char raw,
                  const Escaping& escaping) {
  if (rune < 0) {
    if (escaping.invalid == Escaping::Invalid::kReplacement) {
      out += "\uFFFD";
    } else {
      out += "\\x";
      format::AppendHex(out, raw);
    }
    return;
  }
  if (letterEscape(out, rune, escaping.letters)) return;
  if (rune < 0x80 || (rune < 0x100 && escaping.c1_as_hex)) {
    out += "\\x";
    format::AppendHex(out, static_cast<std::uint32_t>(rune));
  } else {
    out += "\\u";
    format::AppendHex(out, static_cast<std::uint32_t>(rune), 4);
  }
}

}  // namespace

std::string Printable(std::string_view text, const Escaping& escaping) {
  std::size_t pos = 0;
  while (pos < text.size() && !needsLook(static_cast<unsigned char>(text[pos]), escaping)) ++pos;
  if (pos == text.size()) return std::string(text);

  std::string out(text.substr(0, pos));
  out.reserve(text.size() + 16);
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (!needsLook(c, escaping)) {
      out += static_cast<char>(c);
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    std::int32_t rune = c;
    if (escaping.decode) {
      // DecodeRune advances pos past the bytes it consumed, so start..pos is exactly the
      // character's bytes when it is kept.
      rune = format::DecodeRune(text, pos);
    } else {
      ++pos;
    }
    if (escaped(rune, escaping)) {
      appendEscape(out, rune, c, escaping);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace lumora::term

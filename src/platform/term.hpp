#pragma once

#include <string>
#include <string_view>

#include "platform/env.hpp"

// Terminal colour: the decision whether to style output, and ANSI SGR styling;
// and making outside text safe to print.
namespace lumora::term {

// Whether styled output is on: standard output is a terminal, NO_COLOR is unset
// or empty and TERM is not "dumb" in `environment`.
bool ColorEnabled(const env::Environment& environment);

enum class Style { kBold, kGreen, kYellow, kCyan, kGrey, kBoldGreen };

// Whether the file descriptor is a terminal (0: standard input, 2: standard error).
bool IsTerminal(int fd);

// The text wrapped in the style's start and reset sequences when `color` is on,
// otherwise the text unchanged.
std::string Paint(Style style, std::string_view text, bool color);

// Which characters Printable replaces by visible escapes, and how; each place
// that prints outside text has its own.
struct Escaping {
  bool keep_newline = true;
  bool keep_tab = true;
  // The letter escapes used instead of \xNN.
  enum class Letters {
    kBell,        // \a \b \f \r \v
    kLineBreaks,  // \n \r \t
    kNone,
  };
  Letters letters = Letters::kBell;
  // False: the text is taken byte by byte and nothing from 0x80 up is
  // escaped; C0 and DEL still are.
  bool decode = true;
  // What a byte that is not UTF-8 becomes.
  enum class Invalid { kHexEscape, kReplacement, kKept };
  Invalid invalid = Invalid::kHexEscape;
  bool c1_as_hex = false;  // U+0085 as \x85 rather than \u0085
  // The bidirectional controls U+202A-U+202E and U+2066-U+2069.
  bool bidi = true;
  // U+2028 and U+2029.
  bool line_separators = false;
};

// Text from a server, archive or file made safe for a terminal. By default
// every C0 and C1 control character other than newline and tab, DEL, and every
// byte that is not valid UTF-8, and the bidirectional controls U+202A-U+202E
// and U+2066-U+2069 are replaced by visible escapes (ESC as \x1b, CR as \r,
// U+009B as \u009b, U+202E as \u202e, a stray byte as \xNN). Everything
// else is kept as it is.
std::string Printable(std::string_view text, const Escaping& escaping = {});

}  // namespace lumora::term

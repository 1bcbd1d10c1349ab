#include "platform/term.hpp"

#include <unistd.h>

namespace lumora::term {

bool ColorEnabled(const env::Environment& environment) {
  if (!environment.Get("NO_COLOR").empty()) return false;
  if (environment.Get("TERM") == "dumb") return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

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

}  // namespace lumora::term

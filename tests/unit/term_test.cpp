/*
 * Tests terminal text handling. Paint wraps a piece of text in a style's start and end sequences
 * only when painting is on. Printable shows outside text with its control characters escaped. By
 * default it keeps newline, tab and valid UTF-8, and escapes C0 and C1 controls, DEL, invalid
 * bytes, and bidirectional embeddings, overrides and isolates. An Escaping value changes which
 * characters stay, how escapes are written, what happens to invalid bytes, and whether bidi and
 * line-separator characters are escaped.
 */
#include "platform/term.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace lumora::term {
namespace {

TEST(Term, PaintWrapsEachPieceInItsOwnStartAndReset) {
  struct Case {
    Style style;
    std::string painted;
  };
  // Bold is closed with 22 and each colour with 0, and the combined style puts both codes in one
  // sequence. With painting off, the text comes back unchanged.
  const Case cases[] = {
      {Style::kBold, "\x1b[1mhi\x1b[22m"},   {Style::kGreen, "\x1b[32mhi\x1b[0m"},
      {Style::kYellow, "\x1b[33mhi\x1b[0m"}, {Style::kCyan, "\x1b[36mhi\x1b[0m"},
      {Style::kGrey, "\x1b[90mhi\x1b[0m"},   {Style::kBoldGreen, "\x1b[1;32mhi\x1b[22;0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Paint(c.style, "hi", true), c.painted);
    EXPECT_EQ(Paint(c.style, "hi", false), "hi");
  }
}

TEST(Term, PrintableEscapesControlCharactersOnly) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text, caf\u00e9 \u6a21\u578b \U0001F600",
       "plain text, caf\u00e9 \u6a21\u578b \U0001F600"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"\x1b]52;c;aGk=\a", "\\x1b]52;c;aGk=\\a"},
      {"\x1b]8;;http://x\x1b\\link", "\\x1b]8;;http://x\\x1b\\link"},
      {"over\rwrite\b\f\v", "over\\rwrite\\b\\f\\v"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"csi\u009b31m \u0080 \u009f", "csi\\u009b31m \\u0080 \\u009f"},
      {"\u00a0nbsp and \u00ad stay", "\u00a0nbsp and \u00ad stay"},
      {"raw \x9b and \xff bytes", "raw \\x9b and \\xff bytes"},
      {"cut \xe6\xa8", "cut \\xe6\\xa8"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text), c.shown) << c.text;
}

// Embeddings, overrides and isolates would reorder what follows them on
// screen; their neighbours in the table are ordinary characters.
TEST(Term, PrintableEscapesBidirectionalControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"evil\u202Egpj.exe", "evil\\u202egpj.exe"},
      {"\u202A\u202B\u202C\u202D", "\\u202a\\u202b\\u202c\\u202d"},
      {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"\u2029\u202F\u2065\u206A\u200F", "\u2029\u202F\u2065\u206A\u200F"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(Printable(text), shown) << text;
}

// Each place that prints outside text chooses what stays and how the rest is
// shown; the same input through each choice.
TEST(Term, PrintableEscapingChoices) {
  const Escaping one_line{.keep_newline = false,
                          .keep_tab = false,
                          .letters = Escaping::Letters::kLineBreaks,
                          .invalid = Escaping::Invalid::kKept,
                          .bidi = false};
  // bytes works without decoding UTF-8. Newline stays, the rest of C0 and DEL become \xNN, and
  // every byte from 0x80 up passes untouched.
  const Escaping bytes{
      .keep_tab = false, .letters = Escaping::Letters::kNone, .decode = false};
  // message keeps newline and tab and replaces invalid bytes with U+FFFD. It writes C1 controls as
  // \xNN, escapes U+2028, and leaves bidi controls alone.
  const Escaping message{.invalid = Escaping::Invalid::kReplacement,
                         .c1_as_hex = true,
                         .bidi = false,
                         .line_separators = true};
  struct Case {
    const char* name;
    Escaping escaping;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"one line", one_line, "a\nb\r\tc\a\x1b", "a\\nb\\r\\tc\\x07\\x1b"},
      {"one line", one_line, "\u0085 \xff \u202e", "\\u0085 \xff \u202e"},
      {"bytes", bytes, "a\nb\tc\rd\x7f", "a\nb\\x09c\\x0dd\\x7f"},
      {"bytes", bytes, "\u009b \xff \u202e", "\u009b \xff \u202e"},
      {"message", message, "a\nb\tc\rd\a", "a\nb\tc\\rd\\a"},
      {"message", message, "\u0085 \xff \u2028 \u202e", "\\x85 \uFFFD \\u2028 \u202e"},
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.text, c.escaping), c.shown) << c.name;
}

}  // namespace
}  // namespace lumora::term

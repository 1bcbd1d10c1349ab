#include "platform/term.hpp"

#include <gtest/gtest.h>

namespace lumora::term {
namespace {

TEST(Term, PaintWrapsEachPieceInItsOwnStartAndReset) {
  struct Case {
    Style style;
    std::string painted;
  };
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

}  // namespace
}  // namespace lumora::term

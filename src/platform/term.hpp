#pragma once

#include <string>
#include <string_view>

#include "platform/env.hpp"

// Terminal colour: the decision whether to style output, and ANSI SGR styling.
namespace lumora::term {

// Whether styled output is on: standard output is a terminal, NO_COLOR is unset
// or empty and TERM is not "dumb" in `environment`.
bool ColorEnabled(const env::Environment& environment);

enum class Style { kBold, kGreen, kYellow, kCyan, kGrey, kBoldGreen };

// The text wrapped in the style's start and reset sequences when `color` is on,
// otherwise the text unchanged.
std::string Paint(Style style, std::string_view text, bool color);

}  // namespace lumora::term

#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "cmd/context.hpp"
#include "platform/result.hpp"

namespace lumora::cmd {

// The first whitespace-separated word of the next line of `in`, lower-cased;
// empty at the end of input.
std::string ReadAnswerWord(std::istream& in);

// A yes/no question on the error stream, answered on the input stream: true
// only for "y" (or "Y"). Without a terminal to ask on (`context.prompts`
// off) it fails with "refusing to <action> without confirmation; pass --yes"
// and asks nothing.
Result<bool> Confirm(Context& context, std::string_view question, std::string_view action);

}  // namespace lumora::cmd

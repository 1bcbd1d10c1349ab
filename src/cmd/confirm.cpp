/*
 * Asks a yes/no question on the error stream and reads the first word of the answer, refusing
 * outright without asking when prompts are off.
 */
#include "cmd/confirm.hpp"

#include <ostream>
#include <sstream>

#include "platform/format.hpp"

namespace lumora::cmd {

std::string ReadAnswerWord(std::istream& in) {
  std::string line;
  std::getline(in, line);
  std::istringstream words(line);
  std::string word;
  words >> word;
  return format::Lower(word);
}

Result<bool> Confirm(Context& context, std::string_view question, std::string_view action) {
  if (!context.prompts) {
    return Fail("refusing to " + std::string(action) + " without confirmation; pass --yes");
  }
  context.err << question << std::flush;
  // Any other word, and an empty answer at the end of input, counts as no.
  return ReadAnswerWord(context.in) == "y";
}

}  // namespace lumora::cmd

/*
 * Builds a command's help text. UsageString assembles the usage lines, examples, child commands,
 * local and inherited flag tables, help topics and a closing hint, choosing sections from whether
 * the command is runnable and has available children. HelpString puts the long description, or the
 * short one when the long is empty, before that usage, or alone for a help topic. Both call
 * declared() before reading the command.
 */
#include <algorithm>

#include "cli/command.hpp"

namespace lumora::cli {
namespace {

// Strips the final newline FlagUsages adds, among other trailing whitespace, so sections join with
// exactly "\n\n".
std::string_view trimTrailingSpace(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Child names are padded to the longest sibling name, at least 11 columns.
std::size_t namePadding(const std::vector<Command*>& siblings) {
  // Hidden siblings do not widen the column: names "add" and "completion" still give 11.
  std::size_t width = 11;
  for (const Command* sibling : siblings) {
    if (!sibling->Hidden()) width = std::max(width, sibling->Name().size());
  }
  return width;
}

}  // namespace

std::string Command::UsageString() {
  declared();
  std::string out = "Usage:";
  const bool listsChildren = HasAvailableChildren();
  if (Runnable()) {
    out += "\n  ";
    if (parent_ != nullptr) out += parent_->CommandPath() + " ";
    out += use_;
    out += " [flags]";
  }
  if (listsChildren) out += "\n  " + CommandPath() + " [command]";
  if (!example_.empty()) out += "\n\nExamples:\n" + example_;
  if (listsChildren) {
    out += "\n\nAvailable Commands:";
    std::vector<Command*> children = Children();
    const std::size_t width = namePadding(children);
    for (const Command* child : children) {
      // A child named "help" is listed even when not available; hidden children never are.
      if (!child->IsAvailable() && child->Name() != "help") continue;
      if (child->Hidden()) continue;
      out += "\n  ";
      out += child->Name();
      // One space beyond the padded width, so a name of width length still gets a separator.
      out.append(width - child->Name().size() + 1, ' ');
      out += child->Short();
    }
  }
  if (auto local = LocalFlags(); !local.empty()) {
    out += "\n\nFlags:\n";
    out += trimTrailingSpace(FlagUsages(local));
  }
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    out += "\n\nGlobal Flags:\n";
    out += trimTrailingSpace(FlagUsages(inherited));
  }
  if (auto topics = HelpTopics(); !topics.empty()) {
    out += "\n\nAdditional help topics:";
    // Padded by the children's width rather than the topics', so topics line up with the commands
    // above.
    const std::size_t width = namePadding(Children());
    for (const Command* topic : topics) {
      out += "\n  ";
      out += topic->Name();
      out.append(width - topic->Name().size() + 1, ' ');
      out += topic->Short();
    }
  }
  if (listsChildren) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string Command::HelpString() {
  declared();
  std::string out;
  std::string_view text = trimTrailingSpace(Long().empty() ? short_ : Long());
  // A help topic (neither runnable nor a group) is its text alone.
  const bool has_usage = Runnable() || !children_.empty();
  if (!text.empty()) {
    out += text;
    // A blank line separates the description from usage; a topic ends after one newline.
    out += has_usage ? "\n\n" : "\n";
  }
  if (has_usage) out += UsageString();
  return out;
}

}  // namespace lumora::cli

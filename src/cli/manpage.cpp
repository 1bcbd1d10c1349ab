/*
 * Generates roff man pages for a command tree. ManPageCommands lists the root and its available
 * descendants, ManPageName names each page by the command path with dashes, and ManPage writes the
 * sections. These come from the command's texts and flags plus the shared ManPageCommon: source,
 * fallback examples, environment and file rows, and exit statuses. All text passes through escape,
 * and the environment and file rows are kept only where concerns matches the command's path below
 * the root.
 */
#include "cli/manpage.hpp"

#include <algorithm>
#include <string_view>

#include "platform/format.hpp"

namespace lumora::cli {
namespace {

// Text made safe for roff: backslashes and dashes escaped, and no line may
// begin with a control character.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // line_start is updated before the byte is written, so the byte after each newline is checked:
  // ".x" becomes "\&.x" and "a-b" becomes "a\-b".
  bool line_start = true;
  for (const char c : text) {
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    line_start = c == '\n';
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// No empty last line for a trailing newline: "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the
// blank middle line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Paragraphs are separated by blank lines. A paragraph with an indented line
// is a list or a layout and keeps its lines; the others are filled.
std::string paragraphs(std::string_view text) {
  std::string out;
  std::vector<std::string_view> paragraph;
  auto flush = [&] {
    if (paragraph.empty()) return;
    // One indented line puts the whole paragraph in no-fill mode, so roff keeps its line breaks.
    const bool laid_out = std::any_of(paragraph.begin(), paragraph.end(), [](std::string_view l) {
      return !l.empty() && (l.front() == ' ' || l.front() == '\t');
    });
    // .PP only goes between paragraphs, never before the first.
    if (!out.empty()) out += ".PP\n";
    if (laid_out) out += ".nf\n";
    for (std::string_view line : paragraph) out += escape(line) + "\n";
    if (laid_out) out += ".fi\n";
    paragraph.clear();
  };
  for (std::string_view line : splitLines(text)) {
    // Whitespace-only lines also end a paragraph.
    if (format::TrimSpace(line).empty()) {
      flush();
    } else {
      paragraph.push_back(line);
    }
  }
  flush();
  return out;
}

// The command line as the usage text shows it, without "[flags]".
std::string synopsis(const Command& command) {
  std::string line;
  if (command.Parent() != nullptr) line = command.Parent()->CommandPath() + " ";
  return line + command.Use();
}

std::string flagEntry(const Flag& flag) {
  std::string head;
  if (flag.shorthand != 0) head += "\\fB\\-" + std::string(1, flag.shorthand) + "\\fR, ";
  head += "\\fB\\-\\-" + escape(flag.name) + "\\fR";
  // A repeatable option reads as a list here; --help keeps its own word.
  std::string_view type = flag.kind == FlagKind::kStringArray ? "list" : flag.TypeName();
  if (!type.empty()) head += " \\fI" + std::string(type) + "\\fR";
  std::string usage = flag.usage;
  if (flag.ShowsDefault()) {
    usage += " (default ";
    usage += flag.kind == FlagKind::kString ? format::Quote(flag.default_text) : flag.default_text;
    usage += ')';
  }
  return ".TP\n" + head + "\n" + escape(usage) + "\n";
}

std::string flagList(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* flag : flags) out += flagEntry(*flag);
  return out;
}

// The command's path below the root: "" for the root, "skills add".
std::string pathBelowRoot(const Command& command) {
  const std::string path = command.CommandPath();
  const std::size_t space = path.find(' ');
  // "tool skills add" gives "skills add"; the root "tool" has no space and gives "".
  return space == std::string::npos ? "" : path.substr(space + 1);
}

// The command's Example text, or else the one the common texts hold for it;
// empty when there is none.
std::string examples(const Command& command, const ManPageCommon& common) {
  std::string text = command.Example();
  if (format::TrimSpace(text).empty()) {
    const std::string path = pathBelowRoot(command);
    // There is no break, so the last matching entry wins.
    for (const auto& [of, example] : common.examples) {
      if (of == path) text = example;
    }
  }
  if (format::TrimSpace(text).empty()) return "";
  while (text.ends_with('\n')) text.pop_back();
  return ".nf\n" + escape(text) + "\n.fi\n";
}

// Whether a row concerns the command at `path` (below the root).
bool concerns(const ReferenceRow& row, const std::string& path) {
  // Rows naming no commands apply everywhere, and the root page lists every row.
  if (row.commands.empty() || path.empty()) return true;
  return std::any_of(row.commands.begin(), row.commands.end(), [&](const std::string& of) {
    // Matches the path itself, an ancestor or a descendant: a row for "skills" concerns "skills
    // add", and a row for "skills add" concerns "skills".
    return of == path || path.starts_with(of + " ") || of.starts_with(path + " ");
  });
}

std::vector<std::pair<std::string, std::string>> rowsFor(const std::vector<ReferenceRow>& rows,
                                                         const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const ReferenceRow& row : rows) {
    if (concerns(row, path)) out.emplace_back(row.name, row.meaning);
  }
  return out;
}

std::string table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out;
  for (const auto& [name, meaning] : rows) {
    out += ".TP\n\\fB" + escape(name) + "\\fR\n" + escape(meaning) + "\n";
  }
  return out;
}

std::string upper(std::string text) {
  for (char& c : text) {
    // ASCII letters only; other bytes pass through unchanged.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string ManPageName(const Command& command) {
  std::string name = command.CommandPath();
  // "tool skills add" becomes "tool-skills-add".
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::vector<Command*> ManPageCommands(Command& root) {
  std::vector<Command*> commands{&root};
  // Breadth-first; indexing is used because push_back can invalidate iterators while the list
  // grows. Children of unavailable commands are never visited.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    for (Command* child : commands[i]->Children()) {
      if (child->IsAvailable()) commands.push_back(child);
    }
  }
  return commands;
}

std::string ManPage(Command& command, const ManPageCommon& common) {
  const std::string name = ManPageName(command);
  // The date field of .TH is left empty.
  std::string page = ".TH \"" + escape(upper(name)) + "\" 1 \"\" \"" + escape(common.source) +
                     "\" \"User Commands\"\n";
  page += ".SH NAME\n" + escape(name) + " \\- " + escape(command.Short()) + "\n";

  page += ".SH SYNOPSIS\n.nf\n";
  if (command.Runnable()) page += "\\fB" + escape(synopsis(command)) + "\\fR [flags]\n";
  if (command.HasAvailableChildren())
    page += "\\fB" + escape(command.CommandPath()) + "\\fR [command]\n";
  page += ".fi\n";

  page += ".SH DESCRIPTION\n";
  page += paragraphs(command.Long().empty() ? command.Short() : command.Long());
  if (command.HasAvailableChildren()) {
    page += ".PP\nCommands:\n";
    for (Command* child : command.Children()) {
      if (!child->IsAvailable()) continue;
      page += ".TP\n\\fB" + escape(std::string(child->Name())) + "\\fR\n" + escape(child->Short()) +
              "\n";
    }
  }

  // The OPTIONS heading is written even when the command has no local flags.
  page += ".SH OPTIONS\n" + flagList(command.LocalFlags());
  if (auto inherited = command.InheritedFlags(); !inherited.empty()) {
    page += ".SS \"Global options\"\n" + flagList(inherited);
  }

  if (std::string text = examples(command, common); !text.empty()) {
    page += ".SH EXAMPLES\n" + text;
  }
  const std::string path = pathBelowRoot(command);
  if (auto rows = rowsFor(common.environment, path); !rows.empty()) {
    page += ".SH ENVIRONMENT\n" + table(rows);
  }
  if (auto rows = rowsFor(common.files, path); !rows.empty()) {
    page += ".SH FILES\n" + table(rows);
  }
  const bool root = command.Parent() == nullptr;
  // Exit statuses and help topics appear only on the root's page.
  if (root && !common.exit_statuses.empty()) {
    page += ".SH \"EXIT STATUS\"\n" + table(common.exit_statuses);
  }
  if (auto topics = command.HelpTopics(); root && !topics.empty()) {
    page += ".SH \"HELP TOPICS\"\n";
    for (const Command* topic : topics) {
      page += ".TP\n\\fB" + escape(command.CommandPath() + " help " + std::string(topic->Name())) +
              "\\fR\n" + escape(topic->Short()) + "\n";
    }
  }

  std::vector<std::string> related;
  auto relate = [&](const Command& other) {
    const std::string name = ManPageName(other);
    // Deduplicated by page name and skipping the page's own command, so a parent that is also the
    // root is listed once.
    if (&other != &command && std::find(related.begin(), related.end(), name) == related.end()) {
      related.push_back(name);
    }
  };
  if (!root) relate(command.Root());
  if (command.Parent() != nullptr) {
    relate(*command.Parent());
    for (Command* sibling : command.Parent()->Children()) {
      if (sibling->IsAvailable()) relate(*sibling);
    }
  }
  for (Command* child : command.Children()) {
    if (child->IsAvailable()) relate(*child);
  }
  if (!related.empty()) {
    page += ".SH \"SEE ALSO\"\n";
    for (std::size_t i = 0; i < related.size(); ++i) {
      // Entries are comma-separated, with the last one ending in a bare newline.
      page += "\\fB" + escape(related[i]) + "\\fR(1)" + (i + 1 < related.size() ? ",\n" : "\n");
    }
  }
  return page;
}

}  // namespace lumora::cli

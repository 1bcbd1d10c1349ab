/*
 * Implements the command tree. A child's body stays pending until an accessor calls declared(), so
 * a run declares only the commands it reaches. Execute on the root first adds the completion and
 * help commands. Dispatcher then walks the words down to the deepest named command, and an unknown
 * root command is reported with suggestions. Otherwise the handler runs either directly on the raw
 * words or through run, which parses flags, answers help and version, checks the argument count
 * and fires the nearest persistent pre-run hook. Output and errors go to the root's streams.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <utility>

#include "platform/format.hpp"
#include "platform/term.hpp"

namespace lumora::cli {

// The dispatch steps that need the private parts of Command.
struct Dispatcher {
  // The deepest command that the leading non-flag words name, the words
  // left for it, and the first word that named no command (if any).
  struct Found {
    // Starts at the root and only ever moves to a found child, so it is never null after find.
    Command* command = nullptr;
    // Every word that did not name a command, flags and their values included, in its original
    // order.
    std::vector<std::string> rest;
    // Points into the caller's argument vector, so it is valid only while that vector lives.
    const std::string* stray = nullptr;
  };

  // Walks the words from `root` like the usual parsers do: flags are skipped
  // (with their value when they take one as the next word), and at each level
  // only the first non-flag word may name a child.
  static Found find(Command& root, const std::vector<std::string>& args) {
    Found found{&root, {}, nullptr};
    // Only words that named commands are marked; everything else is handed on in rest.
    std::vector<bool> consumed(args.size(), false);
    // Replaced at each level so that flag lookups use the flags visible at the current depth.
    FlagScope scope = root.VisibleFlags();
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      // Command search ends at "--"; it and all later words stay in rest for the flag parser.
      if (word == "--") break;
      if (word.empty() || word == "-") continue;  // never a command name
      if (word[0] == '-') {
        // Skips the flag's value word. With a string flag --model, the words "--model x run" skip
        // "x", so "run" is the next word tried as a child.
        if (consumesNextWord(word, scope)) ++i;
        continue;
      }
      // FindChild also runs the child's pending declaration, so its children and flags exist for
      // the next step.
      Command* child = found.command->FindChild(word);
      if (child == nullptr) {
        // The search stops at the first word naming no child. In "run foo bar", a later word equal
        // to a command name is left as a positional.
        found.stray = &word;
        break;
      }
      consumed[i] = true;
      found.command = child;
      // A raw-args command takes every later word unparsed, so nothing past it may name a command.
      if (child->raw_args_) break;
      scope = child->VisibleFlags();
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (!consumed[i]) found.rest.push_back(args[i]);
    }
    return found;
  }

  // Whether a flag word stands alone and takes the next word as its value. An
  // unknown flag is assumed to take one, so its value is not taken for a
  // command name.
  static bool consumesNextWord(std::string_view word, const FlagScope& scope) {
    // "--name=value" carries its value inline. word[1] exists because find skips empty words and
    // "-".
    if (word.find('=') != std::string_view::npos) return false;
    const Flag* flag = nullptr;
    if (word[1] == '-') {
      flag = FindFlag(scope, word.substr(2));
    } else if (word.size() == 2) {
      flag = FindShorthand(scope, word[1]);
    } else {
      // Grouped shorthands such as "-ab" are taken not to consume the next word.
      return false;
    }
    // True for an unknown flag and for every non-bool flag; false only for a known bool flag.
    return flag == nullptr || flag->kind != FlagKind::kBool;
  }

  // The unknown-command failure of a root with children, or nothing.
  static std::string unknownCommand(Command& command, const Found& found) {
    // A message is made only for a root with children that accepts any arguments and is not raw.
    // In every other case the stray word goes on as a positional and checkArgs judges the count.
    if (found.stray == nullptr || command.parent_ != nullptr || command.children_.empty() ||
        command.args_.kind != ArgRule::Kind::kAny || command.raw_args_) {
      return {};
    }
    std::string message = "unknown command " + format::Quote(*found.stray) + " for " +
                          format::Quote(command.CommandPath());
    if (auto names = SuggestionsFor(command, *found.stray); !names.empty()) {
      message += "\n\nDid you mean this?\n";
      for (const std::string& name : names) message += "\t" + name + "\n";
    }
    return message;
  }
};

namespace {

// Compares the positional count with the rule. ExactArgs(1) given two words fails with "accepts 1
// arg(s), received 2".
Status checkArgs(const ArgRule& rule, std::size_t received) {
  switch (rule.kind) {
    case ArgRule::Kind::kAny:
      return {};
    case ArgRule::Kind::kExactly:
      if (received == static_cast<std::size_t>(rule.count)) return {};
      return Fail("accepts " + std::to_string(rule.count) + " arg(s), received " +
                  std::to_string(received));
    case ArgRule::Kind::kAtMost:
      if (received <= static_cast<std::size_t>(rule.count)) return {};
      return Fail("accepts at most " + std::to_string(rule.count) + " arg(s), received " +
                  std::to_string(received));
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

// The `help [command]` command of a root.
void addHelpCommand(Command& root) {
  // The use text carries "[command]", but Name() is just "help".
  Command& help = root.AddCommand("help [command]", "Help about any command");
  // Both lambdas hold the root by reference, so the root must outlive the help command.
  help.SetLongFrom([&root] {
    return "Help provides help for any command in the application.\nSimply type " +
           std::string(root.Name()) + " help [path to command] for full details.";
  });
  help.SetHandler([&root](Command& self, const std::vector<std::string>& args) -> Status {
    // Dispatches over help's own arguments, so "help completion bash" finds that command, with
    // flags skipped as in normal dispatch.
    auto found = Dispatcher::find(root, args);
    // Only a first word naming no root child is an unknown topic. A stray word deeper down shows
    // the help of the deepest command found.
    if (found.stray != nullptr && found.command == &root) {
      std::string topics = "[";
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) topics += ' ';
        topics += '`' + args[i] + '`';
      }
      self.Out() << "Unknown help topic " << topics << "]\n";
      // The usage goes to the error stream, yet the command still succeeds.
      root.Err() << root.UsageString();
      return {};
    }
    self.Out() << found.command->HelpString();
    return {};
  });
}

}  // namespace

Command::Command(std::string use, std::string short_help)
    : use_(std::move(use)), short_(std::move(short_help)) {}

Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  // Drops any lazy source so it cannot later overwrite this text.
  long_source_ = nullptr;
  return *this;
}

Command& Command::SetLongFrom(std::function<std::string()> make) {
  long_.clear();
  long_source_ = std::move(make);
  return *this;
}

// Runs the declaration first, since it may set the long text. A lazy source then runs once, its
// result cached in the mutable long_ and the source dropped.
const std::string& Command::Long() const {
  declared();
  if (long_source_) {
    long_ = long_source_();
    long_source_ = nullptr;
  }
  return long_;
}

Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}

Command& Command::SetArgs(ArgRule rule) {
  args_ = rule;
  return *this;
}

Command& Command::SetHandler(Handler handler) {
  handler_ = std::move(handler);
  return *this;
}

Command& Command::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}

Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

Command& Command::SetArgCompleter(ValueCompleter complete) {
  arg_completer_ = std::move(complete);
  return *this;
}

Command& Command::SetRawArgs(bool raw) {
  raw_args_ = raw;
  return *this;
}

Command& Command::SetErrorPresenter(std::function<Error(const Error&)> present) {
  present_error_ = std::move(present);
  return *this;
}

Command& Command::SetPersistentPreRun(std::function<void()> hook) {
  persistent_pre_run_ = std::move(hook);
  return *this;
}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The parent is set before the child is moved into children_. The returned reference stays valid
  // as the vector grows, because the unique_ptr keeps the object in place.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(std::string use, std::string short_help) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(short_help)));
}

Command& Command::AddCommand(std::string use, std::string short_help,
                             std::function<void(Command&)> declare) {
  Command& child = AddCommand(std::move(use), std::move(short_help));
  // Stored only; it runs on the first body accessor of this child.
  child.declare_ = std::move(declare);
  return child;
}

void Command::declared() const {
  if (!declare_) return;
  // Cleared first: the declaration itself reads the command it fills in.
  // Commands are only ever made non-const, so filling one in is sound.
  auto declare = std::move(declare_);
  declare_ = nullptr;
  declare(const_cast<Command&>(*this));
}

std::string_view Command::Name() const {
  std::string_view use = use_;
  // "run <model_id>" gives "run"; a use with no space is the whole name.
  return use.substr(0, use.find(' '));
}

Command& Command::Root() {
  Command* command = this;
  while (command->parent_ != nullptr) command = command->parent_;
  return *command;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return std::string(Name());
  // Recursive from the root: a root "app" with child "completion" and grandchild "bash" gives "app
  // completion bash".
  return parent_->CommandPath() + " " + std::string(Name());
}

std::vector<Command*> Command::Children() const {
  declared();
  std::vector<Command*> children;
  children.reserve(children_.size());
  for (const auto& child : children_) children.push_back(child.get());
  // Sorts a fresh copy of the pointers on each call; children_ keeps insertion order.
  std::sort(children.begin(), children.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return children;
}

Command* Command::FindChild(std::string_view name) const {
  declared();
  for (const auto& child : children_) {
    if (child->Name() == name) {
      // Declares the found child too, so callers see its flags, handler and children.
      child->declared();
      return child.get();
    }
  }
  return nullptr;
}

bool Command::IsAvailable() const {
  if (hidden_) return false;
  // A non-root "help" is never listed or suggested; completion offers it separately.
  if (parent_ != nullptr && Name() == "help") return false;
  // Counted as available without running the declaration, so listing does not build the child.
  if (declare_) return true;  // declared later as a command
  return Runnable() || HasAvailableChildren();
}

std::vector<Command*> Command::HelpTopics() const {
  std::vector<Command*> topics;
  for (Command* child : Children()) {
    // A child with a pending declaration is never a topic, which matches the rule that declare
    // must make it a command.
    if (!child->hidden_ && !child->declare_ && !child->Runnable() && child->children_.empty()) {
      topics.push_back(child);
    }
  }
  return topics;
}

bool Command::HasAvailableChildren() const {
  declared();
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& child) { return child->IsAvailable(); });
}

// Only the root's streams are read, so SetOutput on any other command has no effect on output.
stream::Out Command::Out() { return Root().out_.value_or(stream::Out::Stdout()); }

stream::Out Command::Err() { return Root().err_.value_or(stream::Out::Stderr()); }

void Command::SetOutput(stream::Out out, stream::Out err) {
  out_ = out;
  err_ = err;
}

FlagScope Command::VisibleFlags() {
  declareDefaultFlags();
  // Order: own flags, own persistent flags, then each ancestor's persistent flags from nearest to
  // root.
  FlagScope scope{&flags_, &persistent_flags_};
  for (Command* up = parent_; up != nullptr; up = up->parent_) {
    // Each ancestor is declared so that its persistent flags exist before they are added.
    up->declared();
    scope.push_back(&up->persistent_flags_);
  }
  return scope;
}

std::vector<const Flag*> Command::LocalFlags() {
  declareDefaultFlags();
  std::vector<const Flag*> flags;
  for (const Flag& flag : flags_.All()) flags.push_back(&flag);
  for (const Flag& flag : persistent_flags_.All()) {
    // A persistent flag that shares a name with a local one is listed once.
    if (flags_.Lookup(flag.name) == nullptr) flags.push_back(&flag);
  }
  return flags;
}

std::vector<const Flag*> Command::InheritedFlags() {
  declareDefaultFlags();
  std::vector<const Flag*> flags;
  FlagScope seen{&flags_, &persistent_flags_};
  for (Command* up = parent_; up != nullptr; up = up->parent_) {
    up->declared();
    for (const Flag& flag : up->persistent_flags_.All()) {
      // Skips ancestor flags that are already shadowed by a nearer set; seen grows on the way up.
      if (FindFlag(seen, flag.name) == nullptr) flags.push_back(&flag);
    }
    seen.push_back(&up->persistent_flags_);
  }
  return flags;
}

void Command::addRootCommands() {
  // Only a root with children gets these, so a childless root runs as a plain program.
  if (parent_ != nullptr || children_.empty()) return;
  // Commands the program declared itself under these names are kept.
  if (FindChild("completion") == nullptr) AddCompletionCommands(*this);
  if (FindChild("help") == nullptr) addHelpCommand(*this);
}

void Command::declareDefaultFlags() {
  declared();
  if (defaults_ready_) return;
  // Set before the calls to VisibleFlags below, which call back into this method and would
  // otherwise recurse without end.
  defaults_ready_ = true;  // before VisibleFlags below, which comes back here
  // Raw-args commands get no help flag, since their words are never parsed.
  if (!raw_args_ && flags_.Lookup("help") == nullptr) {
    // Takes 'h' only when no visible flag already uses it; otherwise the flag is long-only
    // (shorthand 0). The same goes for 'v' below.
    char shorthand = FindShorthand(VisibleFlags(), 'h') == nullptr ? 'h' : 0;
    flags_.BoolP(&help_requested_, "help", shorthand, false, "help for " + std::string(Name()));
  }
  if (!version_.empty() && flags_.Lookup("version") == nullptr) {
    char shorthand = FindShorthand(VisibleFlags(), 'v') == nullptr ? 'v' : 0;
    flags_.BoolP(&version_requested_, "version", shorthand, false,
                 "version for " + std::string(Name()));
  }
}

Status Command::run(const std::vector<std::string>& args) {
  // ParseFlags sets the bound variables, help_requested_ and version_requested_ included.
  auto positionals = ParseFlags(args, VisibleFlags());
  if (!positionals) return Fail(std::move(positionals).error());
  // Precedence: help, then version, then the handler.
  if (help_requested_) {
    Out() << HelpString();
    return {};
  }
  if (!version_.empty() && version_requested_) {
    Out() << Name() << " version " << version_ << "\n";
    return {};
  }
  // A group without a handler prints its help and succeeds.
  if (!handler_) {
    Out() << HelpString();
    return {};
  }
  // The count is checked after help and version, so "--help" works whatever the argument count.
  LUMORA_TRY(checkArgs(args_, positionals->size()));
  // Walks from this command upward and runs only the first hook it finds.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run_) {
      c->persistent_pre_run_();
      break;
    }
  }
  return handler_(*this, *positionals);
}

int Command::Execute(const std::vector<std::string>& args) {
  // Declares the root first, because addRootCommands tests children_ directly.
  declared();
  addRootCommands();
  Dispatcher::Found found = Dispatcher::find(*this, args);
  Command& command = *found.command;
  if (std::string unknown = Dispatcher::unknownCommand(command, found); !unknown.empty()) {
    command.Err() << "Error: " << term::Printable(unknown) << "\n"
                  << "Run '" << command.CommandPath() << " --help' for usage.\n";
    return 1;
  }
  // A raw command with a handler bypasses run: no flag parsing, no help flag, no argument check
  // and no pre-run hook.
  Status status = command.raw_args_ && command.handler_ ? command.handler_(command, found.rest)
                                                        : command.run(found.rest);
  if (!status) {
    // Uses the presenter of the command Execute was called on, not the dispatched one.
    const Error shown = present_error_ ? present_error_(status.error()) : status.error();
    // Error texts often carry a server's words; they reach the terminal made printable.
    command.Err() << "Error: " << term::Printable(shown.text()) << "\n"
                  << command.UsageString() << "\n";
    return 1;
  }
  return 0;
}

// Levenshtein distance over one reused row. "rnu" against "run" is 2, since a swap of neighbours
// costs two substitutions.
std::size_t EditDistance(std::string_view a, std::string_view b, bool ignore_case) {
  auto fold = [ignore_case](char c) {
    // Adding 32 maps ASCII 'A'..'Z' to lower case; other bytes are unchanged.
    return ignore_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  };
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diagonal keeps the previous row's value at j-1 before the row is overwritten.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      std::size_t cost = fold(a[i - 1]) == fold(b[j - 1]) ? 0 : 1;
      // Deletion takes row[j] from the previous row, insertion takes row[j-1] from this row, and
      // substitution takes diagonal plus cost.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed) {
  std::vector<std::string> names;
  const std::string lowered = format::Lower(typed);
  for (Command* child : parent.Children()) {
    if (!child->IsAvailable()) continue;
    std::string name(child->Name());
    // "ru" matches "run" both ways; "gen" matches "generate" only as a prefix. An empty typed word
    // matches every available child through the prefix test.
    if (EditDistance(typed, name, true) <= 2 || format::Lower(name).starts_with(lowered)) {
      names.push_back(std::move(name));
    }
  }
  return names;
}

}  // namespace lumora::cli

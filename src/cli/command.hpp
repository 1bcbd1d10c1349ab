#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.hpp"
#include "platform/result.hpp"
#include "platform/stream.hpp"

// A small, generic command tree: commands with children, flags, dispatch,
// help and usage text, suggestions, and the help and completion commands.
namespace lumora::cli {

class Command;

// A command's action. It gets the command and its positional arguments, prints
// its own output and reports failure only by returning an error.
using Handler = std::function<Status(Command&, const std::vector<std::string>&)>;

// The positional-argument rule of a command.
struct ArgRule {
  enum class Kind { kAny, kExactly, kAtMost };
  Kind kind = Kind::kAny;
  int count = 0;
};

// Any number of arguments (the default).
inline ArgRule AnyArgs() { return {}; }
// Exactly n arguments, else "accepts n arg(s), received m".
inline ArgRule ExactArgs(int n) { return {ArgRule::Kind::kExactly, n}; }
// At most n arguments, else "accepts at most n arg(s), received m".
inline ArgRule MaximumNArgs(int n) { return {ArgRule::Kind::kAtMost, n}; }

class Command {
 public:
  // `use` is the name followed by the argument synopsis ("run <model_id>").
  Command(std::string use, std::string short_help);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Setters return the command so that a declaration reads as one statement.
  Command& SetLong(std::string text);
  // A long text made the first time it is asked for: for texts that cost
  // more to build than a run that never shows them should pay.
  Command& SetLongFrom(std::function<std::string()> make);
  Command& SetExample(std::string text);
  Command& SetArgs(ArgRule rule);
  Command& SetHandler(Handler handler);
  // Giving the root a version adds -v/--version to it.
  Command& SetVersion(std::string version);
  // Hidden commands are neither listed, suggested nor completed.
  Command& SetHidden(bool hidden);
  // The handler gets every word after the command unparsed, flags included.
  Command& SetRawArgs(bool raw);
  // Runs before the handler of this command or of any descendant, once its
  // flags are parsed; the nearest command that has one wins.
  Command& SetPersistentPreRun(std::function<void()> hook);
  // Turns a failed handler's error into the form shown to the user; set on
  // the command Execute is called on.
  Command& SetErrorPresenter(std::function<Error(const Error&)> present);
  // What shell completion offers for the first positional argument.
  Command& SetArgCompleter(ValueCompleter complete);
  const ValueCompleter& ArgCompleter() const {
    declared();
    return arg_completer_;
  }

  // Attaches a child and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Creates, attaches and returns a child.
  Command& AddCommand(std::string use, std::string short_help);
  // Creates and attaches a child whose body (texts, flags, handler, children)
  // `declare` fills in the first time anything beyond its name and summary is
  // asked for, so that a run builds only the part of the tree it reaches.
  // Until then the child is listed as a command, never as a help topic:
  // `declare` must make it runnable or give it available children. Whether it is
  // hidden is set on the returned child, not by `declare`.
  Command& AddCommand(std::string use, std::string short_help,
                      std::function<void(Command&)> declare);

  // Flags of this command alone; persistent flags also apply to descendants.
  FlagSet& Flags() {
    declared();
    return flags_;
  }
  FlagSet& PersistentFlags() {
    declared();
    return persistent_flags_;
  }

  // The first word of Use.
  std::string_view Name() const;
  const std::string& Use() const { return use_; }
  const std::string& Short() const { return short_; }
  const std::string& Long() const;
  const std::string& Example() const {
    declared();
    return example_;
  }
  const std::string& Version() const { return version_; }
  bool Hidden() const { return hidden_; }
  bool Runnable() const {
    declared();
    return static_cast<bool>(handler_);
  }
  Command* Parent() const { return parent_; }
  Command& Root();
  // Names from the root down to this command, separated by spaces.
  std::string CommandPath() const;
  // Children sorted by name.
  std::vector<Command*> Children() const;
  // The child with that name, hidden ones included; nullptr when none.
  Command* FindChild(std::string_view name) const;

  // Listed in help and offered in suggestions and completion.
  bool IsAvailable() const;
  // The children that are help topics (text only: neither runnable nor a
  // group, and not hidden), sorted by name.
  std::vector<Command*> HelpTopics() const;
  bool HasAvailableChildren() const;

  // Where output and errors go; set on the root, inherited by all commands.
  // Default: standard output and standard error.
  stream::Out Out();
  stream::Out Err();
  void SetOutput(stream::Out out, stream::Out err);

  // The usage text (ends with a newline) and the help text (Long or Short,
  // a blank line, then the usage text).
  std::string UsageString();
  std::string HelpString();
  // The flags that apply here: own flags (persistent included) first, then
  // the ancestors' persistent flags, nearest first. These three also declare
  // the command's -h/--help (and the root's -v/--version) on first use, so a
  // run pays for them only on the commands it reaches.
  FlagScope VisibleFlags();
  std::vector<const Flag*> LocalFlags();
  std::vector<const Flag*> InheritedFlags();

  // Runs the tree over the arguments (without the program name): finds the
  // command, parses its flags, checks its arguments and calls its handler,
  // printing help, version or errors as needed. Returns the exit status, 0
  // or 1. Call on the root.
  int Execute(const std::vector<std::string>& args);

 private:
  friend struct Dispatcher;
  // Runs the pending declaration, if any; every accessor of what it fills
  // in calls this first.
  void declared() const;
  void addRootCommands();
  void declareDefaultFlags();
  Status run(const std::vector<std::string>& args);

  std::string use_;
  std::string short_;
  mutable std::function<void(Command&)> declare_;
  mutable std::string long_;
  mutable std::function<std::string()> long_source_;
  std::string example_;
  std::string version_;
  ArgRule args_;
  Handler handler_;
  std::function<void()> persistent_pre_run_;
  std::function<Error(const Error&)> present_error_;
  bool hidden_ = false;
  bool raw_args_ = false;
  ValueCompleter arg_completer_;
  bool defaults_ready_ = false;
  bool help_requested_ = false;
  bool version_requested_ = false;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  std::optional<stream::Out> out_;
  std::optional<stream::Out> err_;
};

// Commands whose names are at edit distance at most 2 from `typed`, or that
// begin with it (ignoring letter case), among the available children of
// `parent`, in name order.
std::vector<std::string> SuggestionsFor(const Command& parent, std::string_view typed);

// Levenshtein distance, optionally ignoring ASCII letter case.
std::size_t EditDistance(std::string_view a, std::string_view b, bool ignore_case);

// Adds the `completion` command (bash, zsh, fish, powershell) and the hidden
// `__complete` command that the scripts call. Execute adds them to a root
// that has children.
void AddCompletionCommands(Command& root);

// The completion candidates for the words after the program name, the last
// being the word under the cursor: lines "candidate\tdescription", then a
// line ":N" where N is 4 (no file completion) or 0 (files may be offered).
std::string CompletionOutput(Command& root, const std::vector<std::string>& words);

// The completion script for a shell; empty for an unknown shell.
std::string CompletionScript(std::string_view shell, std::string_view program);

}  // namespace lumora::cli

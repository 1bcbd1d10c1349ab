#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"

// Command-line flags: declarations bound to caller-owned variables, and the
// parser that fills them.
namespace lumora::cli {

enum class FlagKind { kBool, kString, kInt, kStringArray };

// What a completer is told: the positional arguments before the word being
// completed, and what has been typed of that word.
struct CompletionContext {
  std::vector<std::string> positionals;
  std::string current;
};

// The values shell completion offers for a flag or an argument, before they
// are filtered by what has been typed: "value", or "value<TAB>description"
// for the shells that show descriptions. A value ending in "=" is the start
// of a longer one: the shell adds no space after it.
using ValueCompleter = std::function<std::vector<std::string>(const CompletionContext&)>;

// One declared flag. The parser writes parsed values straight into `target`.
struct Flag {
  std::string name;    // long name without dashes
  char shorthand = 0;  // one-letter form, 0 for none
  FlagKind kind = FlagKind::kBool;
  std::string usage;         // help text
  std::string default_text;  // the default as help shows it: "false", "", "600", "[]"
  std::variant<bool*, std::string*, std::int64_t*, std::vector<std::string>*> target;
  bool changed = false;     // set once the command line gave a value
  ValueCompleter complete;  // values offered by shell completion; none when empty

  // The type word of help lines: "", "string", "int" or "stringArray".
  std::string_view TypeName() const;
  // Whether help appends " (default ...)": the default is not the zero value.
  bool ShowsDefault() const;
  // Stores one value given on the command line; fails with the tail of the
  // "invalid argument" message ("invalid syntax", "value out of range").
  Status Set(std::string_view value);
};

// The flags of one command, in declaration order. Declaring a flag also
// writes its default into the bound variable. A set without flags holds no
// memory; a pointer to a flag stays valid until the next flag is declared.
class FlagSet {
 public:
  void Bool(bool* target, std::string name, bool def, std::string usage);
  void BoolP(bool* target, std::string name, char shorthand, bool def, std::string usage);
  void String(std::string* target, std::string name, std::string def, std::string usage);
  void StringP(std::string* target, std::string name, char shorthand, std::string def,
               std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  void IntP(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
            std::string usage);
  // A repeatable flag: every occurrence appends its value whole (never split
  // at commas); the first occurrence replaces the default.
  void StringArray(std::vector<std::string>* target, std::string name, std::vector<std::string> def,
                   std::string usage);
  void StringArrayP(std::vector<std::string>* target, std::string name, char shorthand,
                    std::vector<std::string> def, std::string usage);

  // The flag with that long name or shorthand; nullptr when there is none.
  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char shorthand);

  bool Empty() const { return flags_.empty(); }
  std::span<const Flag> All() const { return flags_; }

 private:
  Flag& add(std::string name, char shorthand, FlagKind kind, std::string usage);
  std::vector<Flag> flags_;
};

// The flags a command accepts, searched in order (its own flags first, then
// those inherited from its ancestors).
using FlagScope = std::vector<FlagSet*>;

Flag* FindFlag(const FlagScope& scope, std::string_view name);
Flag* FindShorthand(const FlagScope& scope, char shorthand);

// Parses `--x=v`, `--x v`, `-x v`, `-xv`, `-x=v`, `-abc` and `--` anywhere
// among the words, storing values in the flags' variables. Returns the
// positional words in order, or fails with the parser's flag message
// ("unknown flag: --foo", "flag needs an argument: --output", ...).
Result<std::vector<std::string>> ParseFlags(std::span<const std::string> args,
                                            const FlagScope& scope);

// Help lines for the flags, sorted by name and aligned, each ending in "\n".
std::string FlagUsages(const std::vector<const Flag*>& flags);

}  // namespace lumora::cli

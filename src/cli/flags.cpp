/*
 * Declares flags bound to caller-owned variables, parses command-line words into them and renders
 * their help lines. The FlagSet declare functions append a Flag through add, record the default's
 * help text and write the default into the bound variable. ParseFlags walks the words and resolves
 * each flag through FindFlag or FindShorthand across a FlagScope. It stores values via setValue,
 * which calls Flag::Set and wraps its error in the full message. Set marks the flag changed, and
 * the string-array case reads that mark to drop the default on first use; FlagUsages sorts and
 * aligns the help lines.
 */
#include "cli/flags.hpp"

#include <algorithm>
#include <utility>

#include "platform/format.hpp"
#include "platform/parse.hpp"

namespace lumora::cli {
namespace {

// Joins without quoting or spaces: {"x","y"} gives "[x,y]" and an empty list gives "[]", the text
// ShowsDefault treats as the zero value.
std::string arrayText(const std::vector<std::string>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += values[i];
  }
  return text + "]";
}

// One byte in single quotes: 'x'.
std::string quoteChar(char c) { return std::string("'") + c + "'"; }

// The flag's name as the "invalid argument" message shows it.
std::string displayName(const Flag& flag) {
  // Shorthand 'o' with name "output" gives "-o, --output"; without a shorthand only "--output".
  if (flag.shorthand != 0) return std::string("-") + flag.shorthand + ", --" + flag.name;
  return "--" + flag.name;
}

// Only failures are rewritten: Set's error becomes the tail after the quoted value and quoted
// display name, e.g. ending in "flag: invalid syntax".
Status setValue(Flag& flag, std::string_view value) {
  if (auto status = flag.Set(value); !status) {
    return Fail("invalid argument " + format::Quote(value) + " for " +
                format::Quote(displayName(flag)) + " flag: " + status.error().text());
  }
  return {};
}

}  // namespace

// Booleans get the empty word, so help lines for them carry no type after the name.
std::string_view Flag::TypeName() const {
  switch (kind) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kString:
      return "string";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kStringArray:
      return "stringArray";
  }
  // Reached only for a kind value outside the enumerators.
  return "";
}

// Compares against the text each declare function writes for a zero default: IntP with 600 stores
// "600" and is shown, with 0 stores "0" and is not.
bool Flag::ShowsDefault() const {
  switch (kind) {
    case FlagKind::kBool:
      return default_text != "false";
    case FlagKind::kString:
      return !default_text.empty();
    case FlagKind::kInt:
      return default_text != "0";
    case FlagKind::kStringArray:
      return default_text != "[]";
  }
  return false;
}

// The variant alternative in target is set together with kind by the typed declare functions;
// std::get throws std::bad_variant_access if they ever disagree.
Status Flag::Set(std::string_view value) {
  switch (kind) {
    case FlagKind::kBool: {
      const auto parsed = parse::Bool(value);
      // A parse failure returns before the target or changed is touched, so the variable keeps its
      // previous value.
      if (!parsed) return Fail("invalid syntax");
      *std::get<bool*>(target) = *parsed;
      break;
    }
    case FlagKind::kString:
      *std::get<std::string*>(target) = value;
      break;
    case FlagKind::kInt: {
      const auto parsed = parse::Int64(value, /*base=*/0);
      if (!parsed) {
        // A range error and any other parse error get different message tails.
        return Fail(parsed.error() == parse::IntError::kRange ? "value out of range"
                                                              : "invalid syntax");
      }
      *std::get<std::int64_t*>(target) = *parsed;
      break;
    }
    case FlagKind::kStringArray: {
      auto& list = *std::get<std::vector<std::string>*>(target);
      // The first stored value replaces the declared default list; later ones append, so "--tag a
      // --tag b" gives {"a","b"} even if the default was non-empty.
      if (!changed) list.clear();
      list.emplace_back(value);
      break;
    }
  }
  // Reached only on success, so a rejected value leaves the flag unchanged.
  changed = true;
  return {};
}

Flag& FlagSet::add(std::string name, char shorthand, FlagKind kind, std::string usage) {
  // Room for a command's usual flags at once, rather than growing by moves.
  if (flags_.empty()) flags_.reserve(8);
  // The reference stays usable only until the next add, since a later emplace_back past capacity
  // moves every Flag.
  Flag& flag = flags_.emplace_back();
  flag.name = std::move(name);
  flag.shorthand = shorthand;
  flag.kind = kind;
  flag.usage = std::move(usage);
  return flag;
}

void FlagSet::Bool(bool* target, std::string name, bool def, std::string usage) {
  // Shorthand 0 means none; LookupShorthand never matches it.
  BoolP(target, std::move(name), 0, def, std::move(usage));
}

void FlagSet::BoolP(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  Flag& flag = add(std::move(name), shorthand, FlagKind::kBool, std::move(usage));
  flag.target = target;
  // "false" is exactly what ShowsDefault hides for booleans.
  flag.default_text = def ? "true" : "false";
  *target = def;
}

void FlagSet::String(std::string* target, std::string name, std::string def, std::string usage) {
  StringP(target, std::move(name), 0, std::move(def), std::move(usage));
}

void FlagSet::StringP(std::string* target, std::string name, char shorthand, std::string def,
                      std::string usage) {
  Flag& flag = add(std::move(name), shorthand, FlagKind::kString, std::move(usage));
  flag.target = target;
  // Copied before def is moved into the target below.
  flag.default_text = def;
  *target = std::move(def);
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  IntP(target, std::move(name), 0, def, std::move(usage));
}

void FlagSet::IntP(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
                   std::string usage) {
  Flag& flag = add(std::move(name), shorthand, FlagKind::kInt, std::move(usage));
  flag.target = target;
  // A negative default such as -5 becomes "-5" and is shown in help.
  flag.default_text = std::to_string(def);
  *target = def;
}

void FlagSet::StringArray(std::vector<std::string>* target, std::string name,
                          std::vector<std::string> def, std::string usage) {
  StringArrayP(target, std::move(name), 0, std::move(def), std::move(usage));
}

void FlagSet::StringArrayP(std::vector<std::string>* target, std::string name, char shorthand,
                           std::vector<std::string> def, std::string usage) {
  Flag& flag = add(std::move(name), shorthand, FlagKind::kStringArray, std::move(usage));
  flag.target = target;
  // Rendered before def is moved into the target below.
  flag.default_text = arrayText(def);
  *target = std::move(def);
}

// Linear scan; with duplicate names the first declared flag wins.
Flag* FlagSet::Lookup(std::string_view name) {
  for (Flag& flag : flags_) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  // Delegates to the non-const overload, which only reads the flags.
  return const_cast<FlagSet*>(this)->Lookup(name);
}

Flag* FlagSet::LookupShorthand(char shorthand) {
  // Flags without a shorthand store 0, so this guard keeps them from matching.
  if (shorthand == 0) return nullptr;
  for (Flag& flag : flags_) {
    if (flag.shorthand == shorthand) return &flag;
  }
  return nullptr;
}

// Sets are searched in scope order, so a command's own flag shadows an inherited one of the same
// name.
Flag* FindFlag(const FlagScope& scope, std::string_view name) {
  for (FlagSet* set : scope) {
    if (Flag* flag = set->Lookup(name)) return flag;
  }
  return nullptr;
}

Flag* FindShorthand(const FlagScope& scope, char shorthand) {
  for (FlagSet* set : scope) {
    if (Flag* flag = set->LookupShorthand(shorthand)) return flag;
  }
  return nullptr;
}

Result<std::vector<std::string>> ParseFlags(std::span<const std::string> args,
                                            const FlagScope& scope) {
  std::vector<std::string> positionals;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i++];
    // A lone "-" and any word not starting with '-' are positional; flags and positionals may
    // interleave.
    if (word.size() < 2 || word[0] != '-') {
      positionals.push_back(word);
      continue;
    }
    if (word == "--") {
      // Everything after "--" is positional verbatim, even words that look like flags.
      positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                         args.end());
      break;
    }
    if (word[1] == '-') {
      // Here the word starts with "--" and is longer than two bytes, so body is non-empty and
      // front() is valid.
      std::string_view body = std::string_view(word).substr(2);
      if (body.front() == '-' || body.front() == '=') return Fail("bad flag syntax: " + word);
      std::size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = FindFlag(scope, name);
      if (flag == nullptr) return Fail("unknown flag: --" + std::string(name));
      // Value source in order: inline "=value", then "true" for booleans, then the next word,
      // which is taken even if it starts with '-'; so "--verbose false" leaves "false" positional.
      if (eq != std::string_view::npos) {
        LUMORA_TRY(setValue(*flag, body.substr(eq + 1)));
      } else if (flag->kind == FlagKind::kBool) {
        LUMORA_TRY(setValue(*flag, "true"));
      } else if (i < args.size()) {
        LUMORA_TRY(setValue(*flag, args[i++]));
      } else {
        return Fail("flag needs an argument: " + word);
      }
      continue;
    }
    // A cluster of shorthands: -abc, -xvalue, -x=value, -x value.
    std::string_view shorthands = std::string_view(word).substr(1);
    // Each letter is resolved in turn: "-vo out.txt" with bool v and string o sets v, then gives o
    // the next word "out.txt"; "-ofile" gives o "file".
    while (!shorthands.empty()) {
      char c = shorthands[0];
      Flag* flag = FindShorthand(scope, c);
      if (flag == nullptr) {
        return Fail("unknown shorthand flag: " + quoteChar(c) + " in -" + std::string(shorthands));
      }
      std::string_view rest = shorthands.substr(1);
      // Checked before the boolean case so "-v=false" sets a bool to false; "-o=" is only two
      // bytes and falls through, giving a non-bool o the value "=".
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        LUMORA_TRY(setValue(*flag, shorthands.substr(2)));
        rest = {};
      } else if (flag->kind == FlagKind::kBool) {
        LUMORA_TRY(setValue(*flag, "true"));
      } else if (!rest.empty()) {
        LUMORA_TRY(setValue(*flag, rest));
        rest = {};
      } else if (i < args.size()) {
        LUMORA_TRY(setValue(*flag, args[i++]));
      } else {
        return Fail("flag needs an argument: " + quoteChar(c) + " in -" + std::string(shorthands));
      }
      shorthands = rest;
    }
  }
  return positionals;
}

// Sorts a copy of the pointers, leaving the caller's order intact.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> sorted = flags;
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  // The flag part of each line, then the column where descriptions start:
  // three spaces after the longest flag part.
  std::vector<std::string> heads;
  heads.reserve(sorted.size());
  std::size_t width = 0;
  for (const Flag* flag : sorted) {
    // Both prefixes are six bytes wide, so long names line up whether or not a shorthand exists.
    std::string head = flag->shorthand != 0 ? std::string("  -") + flag->shorthand + ", --"
                                            : std::string("      --");
    head += flag->name;
    if (std::string_view type = flag->TypeName(); !type.empty()) {
      head += ' ';
      head += type;
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const Flag& flag = *sorted[i];
    out += heads[i];
    // With heads of 21 and 15 bytes the width is 21, so every description starts at column 24.
    out.append(width - heads[i].size() + 3, ' ');
    out += flag.usage;
    if (flag.ShowsDefault()) {
      out += " (default ";
      // String defaults are quoted so an empty or spaced value stays visible; other kinds print
      // their text as is.
      out += flag.kind == FlagKind::kString ? format::Quote(flag.default_text) : flag.default_text;
      out += ')';
    }
    out += '\n';
  }
  return out;
}

}  // namespace lumora::cli

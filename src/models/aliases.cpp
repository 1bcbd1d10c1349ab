/*
 * Translates model IDs between display and backend forms using the generated alias table. Exact
 * pairs are found by binary search in the sorted arrays; then prefix rules are tried in order;
 * anything else passes through trimmed. ResolveModelID and DisplayModelID mirror each other.
 * PreferredModelID picks between the ID asked for and the one returned. RewriteModelIDText swaps
 * one ID for another inside free text.
 */
#include "models/aliases.hpp"

#include <algorithm>

#include "models/alias_data.hpp"
#include "platform/format.hpp"

namespace lumora::models {
namespace {

// The value of `key` in a table sorted by `key_of`, or nothing.
template <class KeyOf, class ValueOf>
const std::string_view* lookup(std::span<const AliasPair> table, std::string_view key, KeyOf key_of,
                               ValueOf value_of) {
  // The binary search needs the table sorted by key_of: exact is sorted by display and reverse by
  // backend.
  const auto it = std::lower_bound(
      table.begin(), table.end(), key,
      [&](const AliasPair& pair, std::string_view wanted) { return key_of(pair) < wanted; });
  if (it == table.end() || key_of(*it) != key) return nullptr;
  // value_of must return a reference into the static table, which is why the lambdas declare a
  // reference return type. Returning by value would leave this pointer dangling.
  return &value_of(*it);
}

std::string trimmed(const std::string& text) { return std::string(format::TrimSpace(text)); }

}  // namespace

std::string ResolveModelID(const std::string& id) {
  const std::string model = trimmed(id);
  if (model.empty()) return model;
  const BuiltinAliases& table = BuiltinAliasTable();
  if (const auto* backend = lookup(
          table.exact, model, [](const AliasPair& p) { return p.display; },
          [](const AliasPair& p) -> const std::string_view& { return p.backend; })) {
    return std::string(*backend);
  }
  // With a rule whose display is "x-" and backend is "y-", the ID "x-1" becomes "y-1".
  for (const AliasPair& rule : table.prefixes) {
    if (model.starts_with(rule.display)) {
      return std::string(rule.backend) + model.substr(rule.display.size());
    }
  }
  return model;
}

std::string DisplayModelID(const std::string& id) {
  const std::string model = trimmed(id);
  if (model.empty()) return model;
  const BuiltinAliases& table = BuiltinAliasTable();
  if (const auto* display = lookup(
          table.reverse, model, [](const AliasPair& p) { return p.backend; },
          [](const AliasPair& p) -> const std::string_view& { return p.display; })) {
    return std::string(*display);
  }
  for (const AliasPair& rule : table.prefixes) {
    if (model.starts_with(rule.backend)) {
      return std::string(rule.display) + model.substr(rule.backend.size());
    }
  }
  return model;
}

std::string PreferredModelID(const std::string& requested, const std::string& returned) {
  const std::string asked = trimmed(requested);
  const std::string got = trimmed(returned);
  // The asked form is kept when the service returned nothing, the same text, or that ID's backend
  // form. Otherwise the returned ID is shown in display form.
  if (!asked.empty() && (got.empty() || asked == got || ResolveModelID(asked) == got)) {
    return asked;
  }
  return DisplayModelID(got);
}

std::string RewriteModelIDText(const std::string& text, const std::string& old_id,
                               const std::string& new_id) {
  const std::string from = trimmed(old_id);
  const std::string to = trimmed(new_id);
  // Empty text, an empty ID, or identical IDs return the text unchanged, so ReplaceAll never
  // searches for an empty string.
  if (text.empty() || from.empty() || to.empty() || from == to) return text;
  return format::ReplaceAll(text, from, to);
}

}  // namespace lumora::models

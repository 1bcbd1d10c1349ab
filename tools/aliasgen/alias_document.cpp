/*
 * Turns the YAML alias document into an AliasTable, and an AliasTable into C++ source.
 * ParseAliasConfig loads the text through readAliasDocument. It gives yaml-cpp exceptions and
 * shape errors the same prefix, trims and checks every prefix rule, and builds the reverse map
 * only once exact is final. AliasDataSource writes the exact, reverse and prefix pairs as
 * constexpr arrays, followed by a BuiltinAliasTable function that returns them.
 */
#include "alias_document.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdio>

namespace lumora::models {
namespace {

const char kLoadPrefix[] = "load model alias config: ";

// When two display names share a backend, the later one in map order overwrites the earlier. For
// {"a":"x","b":"x"}, x maps back to "b".
std::map<std::string, std::string> reverseModelAliases(
    const std::map<std::string, std::string>& exact) {
  std::map<std::string, std::string> reverse;
  for (const auto& [display, backend] : exact) reverse[backend] = display;
  return reverse;
}

// A missing or null member reads as empty text, like any other absent key.
std::string scalarOrEmpty(const YAML::Node& node) {
  // An undefined node is a key that is absent. A null node is a key written with no value.
  if (!node.IsDefined() || node.IsNull()) return "";
  return node.as<std::string>();
}

// The white space the program's alias functions trim: space, tab, newline, CR, FF, VT.
std::string trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-space text, such as " \t", gives an empty string.
  if (first == std::string_view::npos) return "";
  const auto last = text.find_last_not_of(kSpace);
  // For "  m1 ", first is 2 and last is 3, so substr(2, 2) gives "m1".
  return std::string(text.substr(first, last - first + 1));
}

Result<AliasTable> readAliasDocument(std::string_view yaml) {
  // Malformed YAML, and the as<std::string>() calls below on non-scalar nodes, throw
  // YAML::Exception. ParseAliasConfig catches these.
  const YAML::Node root = YAML::Load(std::string(yaml));
  AliasTable table;
  // An empty document gives an empty table, which then passes every later check.
  if (!root.IsDefined() || root.IsNull()) return table;
  if (!root.IsMap()) return Fail("the document is not a mapping");

  const YAML::Node exact = root["exact"];
  if (exact.IsDefined() && !exact.IsNull()) {
    if (!exact.IsMap()) return Fail("exact: not a mapping");
    for (const auto& entry : exact) {
      // Keys and values must both be scalars. Repeating a key would overwrite its earlier value in
      // the map.
      table.exact[entry.first.as<std::string>()] = entry.second.as<std::string>();
    }
  }

  const YAML::Node prefixes = root["prefixes"];
  if (prefixes.IsDefined() && !prefixes.IsNull()) {
    if (!prefixes.IsSequence()) return Fail("prefixes: not a list");
    for (const auto& item : prefixes) {
      aliasPrefixRule rule;
      // A null list item such as a bare "-" keeps both prefixes empty, so ParseAliasConfig rejects
      // it.
      if (!item.IsNull()) {
        if (!item.IsMap()) return Fail("prefixes: an entry is not a mapping");
        rule.display_prefix = scalarOrEmpty(item["display_prefix"]);
        rule.backend_prefix = scalarOrEmpty(item["backend_prefix"]);
      }
      // List order is kept because the first matching rule wins.
      table.prefixes.push_back(std::move(rule));
    }
  }
  return table;
}

// A C++ string literal holding exactly `text`: printable ASCII as it is
// (quote and backslash escaped), every other byte as a three-digit octal
// escape, which cannot swallow a following digit.
std::string cppLiteral(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F && c != '?') {
      out += c;  // '?' is escaped too, so no trigraph can form
    } else {
      char escape[5];
      // Five bytes fit a backslash, three digits and the terminator. No byte goes above 0377, so
      // three digits are always enough.
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      out += escape;
    }
  }
  return out + "\"";
}

template <class Pairs>
std::string pairArray(const char* name, const Pairs& pairs) {
  // The double braces are the aggregate initialiser of std::array. Each element of pairs must
  // unpack into two strings, which holds for both a map and a vector of pairs.
  std::string out =
      "constexpr std::array<AliasPair, " + std::to_string(pairs.size()) + "> " + name + "{{\n";
  for (const auto& [display, backend] : pairs) {
    out += "    {" + cppLiteral(display) + ", " + cppLiteral(backend) + "},\n";
  }
  return out + "}};\n";
}

}  // namespace

Result<AliasTable> ParseAliasConfig(std::string_view yaml) {
  Result<AliasTable> table;
  try {
    table = readAliasDocument(yaml);
  } catch (const YAML::Exception& e) {
    return Fail(kLoadPrefix + std::string(e.what()));
  }
  // Shape errors from readAliasDocument get the same prefix as exceptions from yaml-cpp.
  if (!table) return Fail(kLoadPrefix + table.error().text());
  // Trimming happens here and not while reading. Any one rule that trims to empty fails the whole
  // load.
  for (auto& rule : table->prefixes) {
    rule.display_prefix = trimmed(rule.display_prefix);
    rule.backend_prefix = trimmed(rule.backend_prefix);
    if (rule.display_prefix.empty() || rule.backend_prefix.empty()) {
      return Fail(kLoadPrefix + std::string("empty display_prefix/backend_prefix"));
    }
  }
  // Built last, so it reflects every entry in exact.
  table->reverse = reverseModelAliases(table->exact);
  return table;
}

std::string AliasDataSource(const AliasTable& table) {
  // Swapped back to (display, backend) so all three arrays hold their pairs in the same order.
  // kReverse stays sorted by backend because it follows the map's key order.
  std::vector<std::pair<std::string, std::string>> reverse;  // as (display, backend)
  for (const auto& [backend, display] : table.reverse) reverse.emplace_back(display, backend);
  std::vector<std::pair<std::string, std::string>> prefixes;
  for (const auto& rule : table.prefixes) {
    prefixes.emplace_back(rule.display_prefix, rule.backend_prefix);
  }
  std::string out =
      "// Generated from src/models/aliases.yaml by tools/aliasgen; edit that file instead.\n"
      "#include <array>\n\n"
      "#include \"models/alias_data.hpp\"\n\n"
      "namespace lumora::models {\n"
      "namespace {\n\n";
  // kExact comes out sorted by display name, because that is the map's key order.
  out += pairArray("kExact", table.exact);
  out += pairArray("kReverse", reverse);
  out += pairArray("kPrefixes", prefixes);
  out +=
      "\n}  // namespace\n\n"
      "const BuiltinAliases& BuiltinAliasTable() {\n"
      "  static constexpr BuiltinAliases kTable{kExact, kReverse, kPrefixes};\n"
      "  return kTable;\n"
      "}\n\n"
      "}  // namespace lumora::models\n";
  return out;
}

}  // namespace lumora::models

#include "models/aliases.hpp"

#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <cstdlib>

#include "platform/format.hpp"

namespace lumora::models {

extern const char kAliasYAML[];

namespace {

const char kLoadPrefix[] = "load model alias config: ";

std::map<std::string, std::string> reverseModelAliases(
    const std::map<std::string, std::string>& exact) {
  std::map<std::string, std::string> reverse;
  for (const auto& [display, backend] : exact) reverse[backend] = display;
  return reverse;
}

// A missing or null member reads as empty text, like any other absent key.
std::string scalarOrEmpty(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return "";
  return node.as<std::string>();
}

Result<AliasTable> readAliasDocument(std::string_view yaml) {
  const YAML::Node root = YAML::Load(std::string(yaml));
  AliasTable table;
  if (!root.IsDefined() || root.IsNull()) return table;
  if (!root.IsMap()) return Fail("the document is not a mapping");

  const YAML::Node exact = root["exact"];
  if (exact.IsDefined() && !exact.IsNull()) {
    if (!exact.IsMap()) return Fail("exact: not a mapping");
    for (const auto& entry : exact) {
      table.exact[entry.first.as<std::string>()] = entry.second.as<std::string>();
    }
  }

  const YAML::Node prefixes = root["prefixes"];
  if (prefixes.IsDefined() && !prefixes.IsNull()) {
    if (!prefixes.IsSequence()) return Fail("prefixes: not a list");
    for (const auto& item : prefixes) {
      aliasPrefixRule rule;
      if (!item.IsNull()) {
        if (!item.IsMap()) return Fail("prefixes: an entry is not a mapping");
        rule.display_prefix = scalarOrEmpty(item["display_prefix"]);
        rule.backend_prefix = scalarOrEmpty(item["backend_prefix"]);
      }
      table.prefixes.push_back(std::move(rule));
    }
  }
  return table;
}

const AliasTable& builtinTable() {
  // Initialised once on first use and
  // never written again, so readers need no lock.
  static const AliasTable table = [] {
    auto loaded = parseAliasConfig(kAliasYAML);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().text().c_str());
      std::exit(1);
    }
    return std::move(*loaded);
  }();
  return table;
}

std::string trimmed(const std::string& text) { return std::string(format::TrimSpace(text)); }

}  // namespace

Result<AliasTable> parseAliasConfig(std::string_view yaml) {
  Result<AliasTable> table;
  try {
    table = readAliasDocument(yaml);
  } catch (const YAML::Exception& e) {
    return Fail(kLoadPrefix + std::string(e.what()));
  }
  if (!table) return Fail(kLoadPrefix + table.error().text());
  for (auto& rule : table->prefixes) {
    rule.display_prefix = trimmed(rule.display_prefix);
    rule.backend_prefix = trimmed(rule.backend_prefix);
    if (rule.display_prefix.empty() || rule.backend_prefix.empty()) {
      return Fail(kLoadPrefix + std::string("empty display_prefix/backend_prefix"));
    }
  }
  table->reverse = reverseModelAliases(table->exact);
  return table;
}

void mustLoadAliasConfig() { builtinTable(); }

std::string ResolveModelID(const std::string& id) {
  const std::string model = trimmed(id);
  if (model.empty()) return model;
  const AliasTable& table = builtinTable();
  if (auto it = table.exact.find(model); it != table.exact.end()) return it->second;
  for (const auto& rule : table.prefixes) {
    if (model.starts_with(rule.display_prefix)) {
      return rule.backend_prefix + model.substr(rule.display_prefix.size());
    }
  }
  return model;
}

std::string DisplayModelID(const std::string& id) {
  const std::string model = trimmed(id);
  if (model.empty()) return model;
  const AliasTable& table = builtinTable();
  if (auto it = table.reverse.find(model); it != table.reverse.end()) return it->second;
  for (const auto& rule : table.prefixes) {
    if (model.starts_with(rule.backend_prefix)) {
      return rule.display_prefix + model.substr(rule.backend_prefix.size());
    }
  }
  return model;
}

std::string PreferredModelID(const std::string& requested, const std::string& returned) {
  const std::string asked = trimmed(requested);
  const std::string got = trimmed(returned);
  if (!asked.empty() && (got.empty() || asked == got || ResolveModelID(asked) == got)) {
    return asked;
  }
  return DisplayModelID(got);
}

std::string RewriteModelIDText(const std::string& text, const std::string& old_id,
                               const std::string& new_id) {
  const std::string from = trimmed(old_id);
  const std::string to = trimmed(new_id);
  if (text.empty() || from.empty() || to.empty() || from == to) return text;
  return format::ReplaceAll(text, from, to);
}

}  // namespace lumora::models

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

// The little of YAML the credential file needs, over libyaml: the top-level
// string values of a document's mapping, and scalars written back so that
// they read as the same text.
namespace lumora::yaml {

// What the first document of a YAML text is at its top.
struct TopMapping {
  enum class Kind {
    kNone,     // no document, or a null one: an empty file, only comments, "~"
    kMapping,  // a mapping
    kOther,    // a scalar or a sequence
  };
  Kind kind = Kind::kNone;
  // The first pair of each key asked for that the mapping has, in document
  // order. A value that is null (empty, or "~" or "null" unquoted and
  // untagged) or a collection has no text.
  std::vector<std::pair<std::string, std::optional<std::string>>> values;

  // Documents follow the first one: text that a rewrite of the first would lose.
  bool more_documents = false;

  // The text of the value of `key`; nothing when there is none or it has no text.
  std::optional<std::string> Find(std::string_view key) const;
};

// Reads the first document of `text`, keeping the values of `keys`; later
// documents are only checked to be YAML. A text that is no YAML, anywhere,
// fails with "line L, column C: <what is wrong>", and so do collections
// nested more than 64 levels deep. An alias of a scalar reads as the
// anchored text; nothing else is expanded, and an alias is copied only as one
// of the values kept.
Result<TopMapping> ReadTopMapping(std::string_view text, const std::vector<std::string_view>& keys);

// `value` as a scalar of a block mapping: plain where that reads back as the
// same text, double-quoted with escapes otherwise. `value` must be valid UTF-8.
std::string Scalar(std::string_view value);

}  // namespace lumora::yaml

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
    kMapping,  // a mapping: `values` holds its pairs
    kOther,    // a scalar or a sequence
  };
  Kind kind = Kind::kNone;
  // The mapping's pairs with a scalar key, in document order. A value that is
  // null (empty, "~", "null" unquoted and untagged) or a collection has no text.
  std::vector<std::pair<std::string, std::optional<std::string>>> values;

  // The text of the first pair with `key`; nothing when there is none or its
  // value has no text.
  std::optional<std::string> Find(std::string_view key) const;
};

// Reads the first document of `text` (later ones are not read). A text that
// is no YAML fails with "line L, column C: <what is wrong>". Aliases of
// scalars read as the anchored text; nothing is expanded beyond that.
Result<TopMapping> ReadTopMapping(std::string_view text);

// `value` as a scalar of a block mapping: plain where that reads back as the
// same text, double-quoted with escapes otherwise. `value` must be valid UTF-8.
std::string Scalar(std::string_view value);

}  // namespace lumora::yaml

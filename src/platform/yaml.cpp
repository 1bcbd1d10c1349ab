#include "platform/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/format.hpp"

namespace lumora::yaml {
namespace {

// Owns one event of the parser; a zeroed event holds nothing to free.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { ::yaml_event_delete(&event_); }

  // The event emptied, for the parser to fill.
  yaml_event_t* get() {
    ::yaml_event_delete(&event_);
    return &event_;
  }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  yaml_event_t event_{};
};

enum class Kind { kNull, kScalar, kCollection };

// An anchored node: its text is shared by every alias of it.
struct Anchored {
  Kind kind = Kind::kNull;
  std::shared_ptr<const std::string> text;
};

// A node as far as the top mapping is concerned. A scalar's `text` stays
// valid until the storage it was read into is used again; an alias's holds
// the anchored text.
struct View {
  Kind kind = Kind::kNull;
  std::string_view text;
  std::shared_ptr<const std::string> held;
};

// Collections nest at most this deep, the top one counted. libyaml's time
// grows with the square of the depth, and a credential file needs two levels.
constexpr std::size_t kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) {
    ::yaml_parser_initialize(&parser_);
    ::yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                   text.size());
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { ::yaml_parser_delete(&parser_); }

  Result<TopMapping> Read(const std::vector<std::string_view>& keys) {
    LUMORA_TRY(next());  // the stream's start
    LUMORA_TRY(next());
    TopMapping top;
    if (event_->type == YAML_STREAM_END_EVENT) return top;
    LUMORA_TRY(next());  // past the document's start
    std::string key_text;
    std::string value_text;
    if (event_->type != YAML_MAPPING_START_EVENT) {
      auto root = node(value_text, 0);
      if (!root) return Fail(root.error());
      if (root->kind != Kind::kNull) top.kind = TopMapping::Kind::kOther;
      LUMORA_TRY(rest(top));
      return top;
    }
    top.kind = TopMapping::Kind::kMapping;
    remember(event_->data.mapping_start.anchor, Kind::kCollection, {});
    LUMORA_TRY(next());
    while (event_->type != YAML_MAPPING_END_EVENT) {
      auto key = node(key_text, 1);
      if (!key) return Fail(key.error());
      auto value = node(value_text, 1);
      if (!value) return Fail(value.error());
      if (key->kind != Kind::kScalar) continue;
      const auto named = [&](const auto& pair) { return pair.first == key->text; };
      if (std::find(keys.begin(), keys.end(), key->text) == keys.end() ||
          std::any_of(top.values.begin(), top.values.end(), named)) {
        continue;
      }
      top.values.emplace_back(std::string(key->text),
                              value->kind == Kind::kScalar
                                  ? std::optional<std::string>(std::string(value->text))
                                  : std::nullopt);
    }
    LUMORA_TRY(next());  // past the mapping's end
    LUMORA_TRY(rest(top));
    return top;
  }

 private:
  Status next() {
    if (!::yaml_parser_parse(&parser_, event_.get())) {
      return Fail(
          at(parser_.problem_mark, parser_.problem != nullptr ? parser_.problem : "not YAML"));
    }
    return {};
  }

  static std::string at(const yaml_mark_t& mark, std::string_view problem) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
           ": " + std::string(problem);
  }

  // Reads what follows the first document's top node (from its document
  // end): later documents are only checked to be YAML, within the depth.
  Status rest(TopMapping& top) {
    LUMORA_TRY(next());  // past the document's end
    for (std::size_t depth = 0; event_->type != YAML_STREAM_END_EVENT;) {
      switch (event_->type) {
        case YAML_DOCUMENT_START_EVENT:
          top.more_documents = true;
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          if (++depth > kMaxDepth) return Fail(tooDeep());
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          --depth;
          break;
        default:
          break;
      }
      LUMORA_TRY(next());
    }
    return {};
  }

  std::string tooDeep() const {
    return at(event_->start_mark,
              "collections nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  // Reads the node that starts at the current event, below `outer`
  // collections, a scalar's text into `storage`, and moves past it.
  Result<View> node(std::string& storage, std::size_t outer) {
    View result;
    switch (event_->type) {
      case YAML_SCALAR_EVENT:
        result.kind = scalar(storage);
        result.text = storage;
        remember(event_->data.scalar.anchor, result.kind, storage);
        break;
      case YAML_ALIAS_EVENT: {
        const auto found = anchors_.find(reinterpret_cast<const char*>(event_->data.alias.anchor));
        if (found == anchors_.end()) return Fail(at(event_->start_mark, "unknown anchor"));
        result = View{found->second.kind, *found->second.text, found->second.text};
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Passed over whole; a scalar anchored inside may still be named later.
        result.kind = Kind::kCollection;
        remember(event_->type == YAML_SEQUENCE_START_EVENT ? event_->data.sequence_start.anchor
                                                           : event_->data.mapping_start.anchor,
                 result.kind, {});
        if (outer + 1 > kMaxDepth) return Fail(tooDeep());
        for (std::size_t depth = 1; depth > 0;) {
          LUMORA_TRY(next());
          switch (event_->type) {
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
              if (outer + ++depth > kMaxDepth) return Fail(tooDeep());
              break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
              --depth;
              break;
            case YAML_SCALAR_EVENT:
              if (event_->data.scalar.anchor != nullptr) {
                std::string text;
                const Kind kind = scalar(text);
                remember(event_->data.scalar.anchor, kind, text);
              }
              break;
            default:
              break;
          }
        }
        break;
      }
      default:
        return Fail(at(event_->start_mark, "unexpected content"));
    }
    LUMORA_TRY(next());
    return result;
  }

  // The current scalar event's text into `text`, and whether it is null:
  // only an untagged plain scalar can be.
  Kind scalar(std::string& text) const {
    const auto& scalar = event_->data.scalar;
    text.assign(reinterpret_cast<const char*>(scalar.value), scalar.length);
    if (scalar.style == YAML_PLAIN_SCALAR_STYLE && scalar.tag == nullptr &&
        (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")) {
      text.clear();
      return Kind::kNull;
    }
    return Kind::kScalar;
  }

  // Each anchored node's text is kept once, so the anchors hold at most as
  // much as the document itself.
  void remember(const yaml_char_t* anchor, Kind kind, std::string_view text) {
    if (anchor == nullptr) return;
    anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor),
                              Anchored{kind, std::make_shared<const std::string>(text)});
  }

  yaml_parser_t parser_{};
  Event event_;
  std::map<std::string, Anchored, std::less<>> anchors_;
};

}  // namespace

std::optional<std::string> TopMapping::Find(std::string_view key) const {
  for (const auto& [name, value] : values) {
    if (name == key) return value;
  }
  return std::nullopt;
}

Result<TopMapping> ReadTopMapping(std::string_view text,
                                  const std::vector<std::string_view>& keys) {
  return Reader(text).Read(keys);
}

namespace {

// Whether a code point stands as itself in a scalar: printable, and no line
// break or byte-order mark to a YAML 1.1 reader.
bool literal(std::int32_t rune) {
  if (rune < 0x80) return rune >= 0x20 && rune != 0x7F;
  return rune > 0x9F && rune != 0x2028 && rune != 0x2029 && rune != 0xFEFF && rune != 0xFFFE &&
         rune != 0xFFFF;
}

// Whether `value` reads back as itself when written plain in a block mapping.
bool plain(std::string_view value) {
  if (value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL") {
    return false;
  }
  if (value.front() == ' ' || value.back() == ' ' || value.back() == ':') return false;
  // An indicator may not start it; a dash may when more follows.
  if (std::string_view("?:,[]{}#&*!|>'\"%@`").find(value.front()) != std::string_view::npos) {
    return false;
  }
  if (value.front() == '-' && (value.size() == 1 || value[1] == ' ')) return false;
  if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos) {
    return false;
  }
  // Flow indicators would end it inside a flow collection; kept out for any reader.
  if (value.find_first_of(",[]{}") != std::string_view::npos) return false;
  for (std::size_t pos = 0; pos < value.size();) {
    if (!literal(format::DecodeRune(value, pos))) return false;
  }
  return true;
}

}  // namespace

std::string Scalar(std::string_view value) {
  if (plain(value)) return std::string(value);
  std::string out = "\"";
  for (std::size_t pos = 0; pos < value.size();) {
    const std::size_t start = pos;
    const std::int32_t rune = format::DecodeRune(value, pos);
    if (const char* escape = format::ShortEscape(rune)) {
      out += escape;
    } else if (literal(rune)) {
      out.append(value.substr(start, pos - start));
    } else if (rune <= 0xFF) {
      // A byte of no code point (not valid UTF-8, which callers refuse) as itself.
      out += "\\x";
      format::AppendHex(out, rune < 0 ? static_cast<unsigned char>(value[start]) : rune, 2, true);
    } else {
      out += "\\u";
      format::AppendHex(out, static_cast<std::uint32_t>(rune), 4, true);
    }
  }
  out += '"';
  return out;
}

}  // namespace lumora::yaml

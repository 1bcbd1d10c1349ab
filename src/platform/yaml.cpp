#include "platform/yaml.hpp"

#include <yaml.h>

#include <cstdint>
#include <map>

namespace lumora::yaml {
namespace {

// Owns one event of the parser.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { clear(); }

  yaml_event_t* get() {
    clear();
    return &event_;
  }
  const yaml_event_t& operator*() const { return event_; }
  const yaml_event_t* operator->() const { return &event_; }

 private:
  void clear() {
    if (filled_) ::yaml_event_delete(&event_);
    filled_ = true;
  }
  yaml_event_t event_{};
  bool filled_ = false;
};

// One node as far as the top mapping is concerned.
struct Node {
  enum class Kind { kNull, kScalar, kCollection };
  Kind kind = Kind::kNull;
  std::string text;
};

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

  Result<TopMapping> Read() {
    LUMORA_TRY(next());  // the stream's start
    LUMORA_TRY(next());
    TopMapping top;
    if (event_->type == YAML_STREAM_END_EVENT) return top;
    LUMORA_TRY(next());  // past the document's start
    if (event_->type == YAML_MAPPING_START_EVENT) {
      top.kind = TopMapping::Kind::kMapping;
      remember(event_->data.mapping_start.anchor, Node{Node::Kind::kCollection, {}});
      LUMORA_TRY(next());
      while (event_->type != YAML_MAPPING_END_EVENT) {
        auto key = node();
        if (!key) return Fail(key.error());
        auto value = node();
        if (!value) return Fail(value.error());
        if (key->kind != Node::Kind::kScalar) continue;
        top.values.emplace_back(std::move(key->text), value->kind == Node::Kind::kScalar
                                                          ? std::optional(std::move(value->text))
                                                          : std::nullopt);
      }
      LUMORA_TRY(next());
    } else {
      auto root = node();
      if (!root) return Fail(root.error());
      if (root->kind != Node::Kind::kNull) top.kind = TopMapping::Kind::kOther;
    }
    return top;  // a later document is not read
  }

 private:
  Status next() {
    if (!::yaml_parser_parse(&parser_, event_.get())) {
      return Fail(at(parser_.problem_mark, parser_.problem != nullptr ? parser_.problem : "not YAML"));
    }
    return {};
  }

  static std::string at(const yaml_mark_t& mark, std::string_view problem) {
    return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) +
           ": " + std::string(problem);
  }

  // Reads the node starting at the current event and moves past it.
  Result<Node> node() {
    Node result;
    switch (event_->type) {
      case YAML_SCALAR_EVENT:
        result = scalar();
        remember(event_->data.scalar.anchor, result);
        break;
      case YAML_ALIAS_EVENT: {
        const auto found =
            anchors_.find(reinterpret_cast<const char*>(event_->data.alias.anchor));
        if (found == anchors_.end()) return Fail(at(event_->start_mark, "unknown anchor"));
        result = found->second;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // Skipped whole; anchored scalars inside it may still be named later.
        result.kind = Node::Kind::kCollection;
        remember(event_->type == YAML_SEQUENCE_START_EVENT ? event_->data.sequence_start.anchor
                                                           : event_->data.mapping_start.anchor,
                 result);
        for (std::size_t depth = 1; depth > 0;) {
          LUMORA_TRY(next());
          switch (event_->type) {
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
              ++depth;
              break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
              --depth;
              break;
            case YAML_SCALAR_EVENT:
              remember(event_->data.scalar.anchor, scalar());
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

  // The scalar of the current event. Only an untagged plain scalar can be null.
  Node scalar() const {
    const auto& scalar = event_->data.scalar;
    Node result{Node::Kind::kScalar,
                std::string(reinterpret_cast<const char*>(scalar.value), scalar.length)};
    const std::string& text = result.text;
    if (scalar.style == YAML_PLAIN_SCALAR_STYLE && scalar.tag == nullptr &&
        (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL")) {
      result = Node{};
    }
    return result;
  }

  void remember(const yaml_char_t* anchor, const Node& node) {
    if (anchor != nullptr) anchors_[reinterpret_cast<const char*>(anchor)] = node;
  }

  yaml_parser_t parser_{};
  Event event_;
  std::map<std::string, Node, std::less<>> anchors_;
};

}  // namespace

std::optional<std::string> TopMapping::Find(std::string_view key) const {
  for (const auto& [name, value] : values) {
    if (name == key) return value;
  }
  return std::nullopt;
}

Result<TopMapping> ReadTopMapping(std::string_view text) { return Reader(text).Read(); }

namespace {

// The code point at `text[i]` (valid UTF-8), and how many bytes it takes.
std::pair<std::uint32_t, std::size_t> decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])); };
  const std::uint32_t first = byte(0);
  if (first < 0x80) return {first, 1};
  if (first < 0xE0) return {((first & 0x1F) << 6) | (byte(1) & 0x3F), 2};
  if (first < 0xF0) return {((first & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F), 3};
  return {((first & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F),
          4};
}

// Whether a code point stands as itself in a scalar: printable, and no line
// break or byte-order mark to a YAML 1.1 reader.
bool literal(std::uint32_t rune) {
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
  for (std::size_t i = 0; i < value.size();) {
    const auto [rune, length] = decode(value, i);
    if (!literal(rune)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string Scalar(std::string_view value) {
  if (plain(value)) return std::string(value);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size();) {
    const auto [rune, length] = decode(value, i);
    switch (rune) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (literal(rune)) {
          out.append(value.substr(i, length));
        } else if (rune <= 0xFF) {
          out += "\\x";
          out += kHex[rune >> 4];
          out += kHex[rune & 0xF];
        } else {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(rune >> shift) & 0xF];
        }
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace lumora::yaml

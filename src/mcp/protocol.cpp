/*
 * Implements the wire pieces the tool server uses. LineReader cuts the input into bounded lines.
 * ReadMessage classifies each line as a request, notification, response or invalid message, with
 * the error to answer. The builders make reply objects, and Negotiation decides per request which
 * protocol revision applies. Negotiation's only state is whether initialize was answered and with
 * which version, so Check accepts requests without `_meta` only after Initialize ran. Nothing here
 * reads, writes or waits.
 */
#include "mcp/protocol.hpp"

#include <algorithm>

#include "platform/json_parse.hpp"

namespace lumora::mcp {
namespace {

// The handshake revisions an `initialize` may ask for and get.
constexpr const char* kHandshakeRevisions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                               "2024-11-05"};

// JSON-RPC ids are strings or integers. A float, null, object or array id is not valid here, so
// such a message is answered without echoing its id.
bool validId(const nlohmann::json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

}  // namespace

// A chunk may end mid-line: the unfinished tail stays in pending_ between calls. Once a line
// crosses the limit, dropping_ discards the rest of it however many chunks it spans, so the buffer
// never holds more than max_bytes_ + 1 bytes.
void LineReader::Feed(std::string_view bytes, std::vector<Line>& lines) {
  while (!bytes.empty()) {
    const std::size_t newline = bytes.find('\n');
    const std::string_view part = bytes.substr(0, newline);
    if (!dropping_) {
      // The check comes before appending, so pending_ never grows past the limit. With max_bytes_
      // 10, parts of 6 and then 6 bytes give 12 > 11, so the line is dropped and its memory
      // released.
      if (pending_.size() + part.size() > max_bytes_ + 1) {  // +1: a CR before the newline
        dropping_ = true;
        pending_.clear();
        pending_.shrink_to_fit();
      } else {
        pending_.append(part);
      }
    }
    // No newline in what is left: the line goes on in the next Feed, and nothing is emitted yet.
    if (newline == std::string_view::npos) return;
    endLine(lines);
    bytes.remove_prefix(newline + 1);
  }
}

// A stream ending without a final newline still yields its last line, even one that was being
// dropped as oversized. An empty tail yields nothing.
void LineReader::Finish(std::vector<Line>& lines) {
  if (dropping_ || !pending_.empty()) endLine(lines);
}

void LineReader::endLine(std::vector<Line>& lines) {
  Line line;
  // The CR is stripped before the size check, so a line of exactly max_bytes_ followed by CRLF
  // passes; that is the extra byte Feed allowed.
  if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
  if (dropping_ || pending_.size() > max_bytes_) {
    line.oversized = true;
  } else {
    line.text = std::move(pending_);
  }
  // pending_ may have been moved from; clearing puts it in a known empty state for the next line.
  pending_.clear();
  dropping_ = false;
  lines.push_back(std::move(line));
}

// Checks run in a fixed order: parse, object, jsonrpc, method present, method type, id type,
// params type. The first failure decides the error. A valid id is taken before these checks so
// that later errors can echo it.
Message ReadMessage(std::string_view line) {
  Message message;
  auto parsed = json::ParseAnswer(line);
  if (!parsed) {
    // A line that is not JSON has no readable id, so the error answer carries id null.
    message.id = nullptr;
    message.code = kParseError;
    message.error = "Parse error: " + parsed.error().text();
    return message;
  }
  nlohmann::json& value = *parsed;
  auto invalid = [&](std::string why) {
    message.kind = Message::Kind::kInvalid;
    message.code = kInvalidRequest;
    message.error = "Invalid Request: " + std::move(why);
    return message;
  };
  if (!value.is_object()) {
    // Batches are not part of the protocol's stdio transport.
    return invalid("a message is one JSON object");
  }
  // Only a valid id is recorded. An invalid one leaves message.id null and is refused further down
  // with its own text.
  if (auto id = value.find("id"); id != value.end() && validId(*id)) message.id = *id;
  const auto version = value.find("jsonrpc");
  if (version == value.end() || *version != "2.0") return invalid("jsonrpc must be \"2.0\"");
  const auto method = value.find("method");
  if (method == value.end()) {
    // A message with no method but with result or error is a response; the server ignores these.
    if (value.contains("result") || value.contains("error")) {
      message.kind = Message::Kind::kResponse;
      return message;
    }
    return invalid("no method");
  }
  if (!method->is_string()) return invalid("method must be a string");
  message.method = method->get<std::string>();
  const auto id = value.find("id");
  if (id != value.end() && !validId(*id)) return invalid("id must be a string or an integer");
  // params may be absent, in which case it stays null. When present it must be an object: an array
  // is kInvalidParams, not kInvalidRequest.
  if (auto params = value.find("params"); params != value.end()) {
    if (!params->is_object()) {
      message.kind = Message::Kind::kInvalid;
      message.code = kInvalidParams;
      message.error = "Invalid params: params must be an object";
      return message;
    }
    message.params = std::move(*params);
  }
  // Whether id is present, not what it holds, separates a request from a notification.
  message.kind = id == value.end() ? Message::Kind::kNotification : Message::Kind::kRequest;
  return message;
}

std::string Serialize(const nlohmann::json& message) {
  // Indent -1 gives a single line. The replace handler substitutes invalid UTF-8 instead of
  // throwing, so a stray byte in tool output cannot stop a reply from being sent.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json ResultMessage(const nlohmann::json& id, nlohmann::json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

nlohmann::json ErrorMessage(const nlohmann::json& id, int code, const std::string& message,
                            const nlohmann::json& data) {
  nlohmann::json error = {{"code", code}, {"message", message}};
  // A null data member is left out rather than sent as null.
  if (!data.is_null()) error["data"] = data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(error)}};
}

nlohmann::json NotificationMessage(const std::string& method, nlohmann::json params) {
  return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

std::vector<std::string> Negotiation::Supported() {
  return {kPerRequestRevision, kHandshakeRevision};
}

// A missing, non-string or unknown protocolVersion falls back to kHandshakeRevision rather than
// failing; a listed one is echoed back. A second initialize overwrites the stored version.
std::string Negotiation::Initialize(const nlohmann::json& params) {
  std::string version = kHandshakeRevision;
  if (params.is_object()) {
    if (auto asked = params.find("protocolVersion"); asked != params.end() && asked->is_string()) {
      const auto& text = asked->get_ref<const std::string&>();
      if (std::ranges::find(kHandshakeRevisions, text) != std::end(kHandshakeRevisions)) {
        version = text;
      }
    }
  }
  initialized_ = true;
  handshake_version_ = version;
  return version;
}

// A request whose `_meta` names a version is judged by that alone, even after initialize. Only
// without it does the handshake state decide.
Negotiation::Verdict Negotiation::Check(const std::string& method,
                                        const nlohmann::json& params) const {
  Verdict verdict;
  const nlohmann::json* meta = nullptr;
  if (params.is_object()) {
    if (auto found = params.find("_meta"); found != params.end() && found->is_object()) {
      meta = &*found;
    }
  }
  const nlohmann::json* asked = nullptr;
  if (meta != nullptr) {
    if (auto found = meta->find(kMetaProtocolVersion); found != meta->end()) asked = &*found;
  }
  if (asked != nullptr) {
    if (!asked->is_string()) {
      verdict.code = kInvalidParams;
      verdict.message = std::string("Invalid params: _meta[\"") + kMetaProtocolVersion +
                        "\"] must be a string";
      return verdict;
    }
    const auto& version = asked->get_ref<const std::string&>();
    // Only the per-request revision is accepted inside `_meta`. A handshake revision asked for
    // there is refused, with the supported list and the requested text in data.
    if (version != kPerRequestRevision) {
      verdict.code = kUnsupportedProtocolVersion;
      verdict.message = "Unsupported protocol version: " + version;
      verdict.data = {{"supported", Supported()}, {"requested", version}};
      return verdict;
    }
    const auto capabilities = meta->find(kMetaClientCapabilities);
    if (capabilities == meta->end() || !capabilities->is_object()) {
      verdict.code = kInvalidParams;
      verdict.message = std::string("Invalid params: _meta[\"") + kMetaClientCapabilities +
                        "\"] must be an object";
      return verdict;
    }
    // The handshake's own methods are gone from this revision.
    if (method == "ping" || method == "logging/setLevel") {
      verdict.code = kMethodNotFound;
      verdict.message = "Method not found: " + method;
      return verdict;
    }
    verdict.ok = true;
    verdict.per_request = true;
    verdict.version = version;
    return verdict;
  }
  // Before initialize, ping alone passes, and it is served under the default handshake revision.
  // Every other method needs initialize or the `_meta` keys.
  if (initialized_ || method == "ping") {
    verdict.ok = true;
    verdict.version = initialized_ ? handshake_version_ : kHandshakeRevision;
    return verdict;
  }
  verdict.code = kInvalidParams;
  verdict.message = std::string("Invalid params: no protocol version: send initialize first, or "
                                "give _meta[\"") +
                    kMetaProtocolVersion + "\"] and _meta[\"" + kMetaClientCapabilities + "\"]";
  verdict.data = {{"supported", Supported()}};
  return verdict;
}

// Follows the same rule as validId: a string or integer token is returned as given. Any other type
// counts as no token, so no progress notifications follow.
std::optional<nlohmann::json> ProgressToken(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  const auto meta = params.find("_meta");
  if (meta == params.end() || !meta->is_object()) return std::nullopt;
  const auto token = meta->find("progressToken");
  if (token == meta->end()) return std::nullopt;
  if (token->is_string() || token->is_number_integer() || token->is_number_unsigned()) {
    return *token;
  }
  return std::nullopt;
}

}  // namespace lumora::mcp

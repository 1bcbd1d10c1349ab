#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The wire of the tool server: JSON-RPC 2.0 messages, one per line, and the
// two protocol revisions it speaks. Nothing here sends or waits; the server
// feeds bytes in and writes what comes out.
namespace lumora::mcp {

// A message longer than this (its newline not counted) is refused unread.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

// The revision with the initialize handshake, and the one where every
// request carries its version and the client's capabilities in `_meta`.
inline constexpr const char* kHandshakeRevision = "2025-11-25";
inline constexpr const char* kPerRequestRevision = "2026-07-28";

// The `_meta` keys of the per-request revision.
inline constexpr const char* kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// JSON-RPC error codes, and the protocol's own for an unsupported revision.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// Splits a byte stream into lines without ever holding more than one
// message's limit: a line that grows past it is dropped as it arrives and
// reported as oversized once its end is seen.
class LineReader {
 public:
  struct Line {
    std::string text;  // without the newline (and a CR before it)
    bool oversized = false;
  };

  explicit LineReader(std::size_t max_bytes = kMaxMessageBytes) : max_bytes_(max_bytes) {}

  // Appends the complete lines found in `bytes` to `lines`.
  void Feed(std::string_view bytes, std::vector<Line>& lines);
  // At the end of the input: a last line without a newline, if any.
  void Finish(std::vector<Line>& lines);

 private:
  void endLine(std::vector<Line>& lines);

  std::size_t max_bytes_;
  std::string pending_;
  bool dropping_ = false;
};

// One message read off a line.
struct Message {
  enum class Kind { kRequest, kNotification, kResponse, kInvalid };
  Kind kind = Kind::kInvalid;
  nlohmann::json id;  // requests (and invalid messages whose id could be read): the id; else null
  std::string method;
  nlohmann::json params;  // an object, or null when absent
  // kInvalid: the error to answer with.
  int code = 0;
  std::string error;
};

// Reads one line: malformed JSON is kParseError, a value that is no
// JSON-RPC 2.0 message kInvalidRequest, params that are neither an object
// nor absent kInvalidParams. Never throws.
Message ReadMessage(std::string_view line);

// The text of a message as sent: one line, invalid UTF-8 replaced.
std::string Serialize(const nlohmann::json& message);

nlohmann::json ResultMessage(const nlohmann::json& id, nlohmann::json result);
nlohmann::json ErrorMessage(const nlohmann::json& id, int code, const std::string& message,
                            const nlohmann::json& data = nullptr);
nlohmann::json NotificationMessage(const std::string& method, nlohmann::json params);

// Which revision a request is served under, decided per request: the
// per-request revision when its `_meta` names one, else the handshake
// revision once `initialize` was answered.
class Negotiation {
 public:
  struct Verdict {
    bool ok = false;
    bool per_request = false;  // served under the per-request revision
    std::string version;
    // When not ok: the error to answer with.
    int code = 0;
    std::string message;
    nlohmann::json data;
  };

  // The revisions the server speaks, newest first.
  static std::vector<std::string> Supported();

  // Answers `initialize`: the client's revision when the server speaks it as
  // a handshake revision, else the handshake revision. Returns the version.
  std::string Initialize(const nlohmann::json& params);

  // Decides a request other than `initialize`.
  Verdict Check(const std::string& method, const nlohmann::json& params) const;

  bool Initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
  std::string handshake_version_;
};

// The progress token of a request (a string or an integer in
// params._meta.progressToken); none otherwise.
std::optional<nlohmann::json> ProgressToken(const nlohmann::json& params);

}  // namespace lumora::mcp

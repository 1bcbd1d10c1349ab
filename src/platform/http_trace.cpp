#include "platform/http_trace.hpp"

#include <algorithm>

#include "platform/format.hpp"
#include "platform/http.hpp"
#include "platform/json_parse.hpp"

namespace lumora::http {
namespace {

// Base64 texts shorter than this are shown as they are.
constexpr std::size_t kMinBase64Bytes = 128;

bool base64Text(std::string_view text) {
  if (text.starts_with("data:")) {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos ||
        text.substr(0, comma).find(";base64") == std::string_view::npos) {
      return false;
    }
    text.remove_prefix(comma + 1);
  }
  if (text.size() < kMinBase64Bytes) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=' || c == '-' || c == '_' || c == '\\';
  });
}

// The end of the JSON string that opens at `start` (one past its closing
// quote), or the end of the text when it is not closed.
std::size_t stringEnd(std::string_view text, std::size_t start) {
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

bool looksLikeText(std::string_view body) {
  const std::string_view head = body.substr(0, kTraceBodyBytes);
  std::size_t pos = 0;
  while (pos < head.size()) {
    const std::size_t start = pos;
    if (format::DecodeRune(head, pos) < 0) {
      // A character cut by the window's end is no sign of binary data.
      return head.size() - start < 4 && head.size() < body.size();
    }
    if (head[start] == '\0') return false;
  }
  return true;
}

bool jsonSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Whether the text between a JSON string's quotes spells a credential once
// its escapes are decoded (the plain spelling is masked before the walk).
bool escapedSecret(std::string_view inner, const mask::Secrets* secrets) {
  if (secrets == nullptr || secrets->Empty() || inner.find('\\') == std::string_view::npos) {
    return false;
  }
  std::string decoded(inner);
  json::DecodeStringBody(decoded);
  return secrets->Is(decoded);
}

}  // namespace

bool CredentialName(std::string_view name) {
  const std::string lower = format::Lower(name);
  for (const char* secret : {"authorization", "token", "key", "secret", "password", "passwd",
                             "passphrase", "credential", "cookie", "session"}) {
    if (lower.find(secret) != std::string::npos) return true;
  }
  return false;
}

DebugSetting ParseDebugSetting(std::string_view value) {
  DebugSetting setting;
  for (std::size_t start = 0; start <= value.size();) {
    std::size_t end = value.find(',', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string topic = format::Lower(format::TrimSpace(value.substr(start, end - start)));
    if (topic == "api" || topic == "1" || topic == "true") {
      setting.trace = true;
    } else if (!topic.empty() && topic != "0" && topic != "false" && setting.unknown.empty()) {
      setting.unknown = std::string(format::TrimSpace(value.substr(start, end - start)));
    }
    start = end + 1;
  }
  return setting;
}

std::string TraceBody(std::string_view raw, const mask::Secrets* secrets) {
  const std::string all = std::to_string(raw.size()) + " bytes";
  if (!looksLikeText(raw)) return "[binary, " + all + "]";
  // Masked before the walk, so that neither the cut nor a text that is no
  // JSON shows a credential or part of one.
  std::string masked;
  std::string_view body = raw;
  if (secrets != nullptr && !secrets->Empty()) {
    masked = secrets->Apply(raw);
    body = masked;
  }
  constexpr std::size_t kNone = std::string_view::npos;
  std::string out;
  bool credential_next = false;     // the next value is a credential member's
  std::size_t depth = 0;            // objects and arrays open
  std::size_t credential_at = kNone;  // the depth of the credential member whose value is open
  // Walk the text token by token until enough is shown; only strings matter
  // (a count under a name such as max_tokens stays readable).
  std::size_t i = 0;
  while (i < body.size() && out.size() < kTraceBodyBytes) {
    const char c = body[i];
    const bool inside_credential = credential_at != kNone && depth > credential_at;
    if (c != '"') {
      if (c == '{' || c == '[') {
        if (credential_next && credential_at == kNone) credential_at = depth;
        ++depth;
        credential_next = false;
      } else if (c == '}' || c == ']') {
        if (depth > 0) --depth;
        if (depth == credential_at) credential_at = kNone;
        credential_next = false;
      } else if (!jsonSpace(c) && c != ':') {
        credential_next = false;
      }
      out += c;
      ++i;
      continue;
    }
    const std::size_t end = stringEnd(body, i);
    const std::string_view token = body.substr(i, end - i);
    const std::string_view inner = token.size() >= 2 && token.back() == '"'
                                       ? token.substr(1, token.size() - 2)
                                       : token.substr(1);
    std::size_t next = end;
    while (next < body.size() && jsonSpace(body[next])) ++next;
    const bool is_key = next < body.size() && body[next] == ':';
    // A long token is shown only as far as the cut (with room for a character).
    const std::string_view shown = token.substr(0, kTraceBodyBytes - out.size() + 4);
    if (is_key) {
      out += shown;
      credential_next = CredentialName(inner);
    } else if (credential_next || inside_credential || escapedSecret(inner, secrets)) {
      out += "\"[masked]\"";
      credential_next = false;
    } else if (base64Text(inner)) {
      out += "\"[base64, " + std::to_string(inner.size()) + " bytes]\"";
      credential_next = false;
    } else {
      out += shown;
      credential_next = false;
    }
    i = end;
  }
  if (i < body.size() || out.size() > kTraceBodyBytes) {
    // Cut on a character boundary.
    std::size_t cut = 0;
    for (std::size_t pos = 0; pos < out.size() && pos <= kTraceBodyBytes;) {
      cut = pos;
      format::DecodeRune(out, pos);
      if (pos <= kTraceBodyBytes) cut = pos;
    }
    out.resize(cut);
    out += "... [cut, " + all + " in all]";
  }
  return out;
}

std::string TraceBodyLines(std::string_view prefix, std::string_view body,
                           const mask::Secrets* secrets) {
  const std::string shown = TraceBody(body, secrets);
  std::string out(prefix);
  for (const char c : shown) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out + "\n";
}

std::string TraceRequestBody(const Request& request, const mask::Secrets* secrets) {
  if (request.source) {
    return "[api] > [body sent in pieces, " + std::to_string(request.source_length) + " bytes]\n";
  }
  return request.body.empty() ? "" : TraceBodyLines("[api] > ", request.body, secrets);
}

}  // namespace lumora::http

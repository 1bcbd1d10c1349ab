/*
 * Registers each route twice, once plain and once under a gateway prefix, and tells the handler
 * which base address the request came through. It also writes JSON answers in two shapes: an
 * envelope with data and a status object, and a flat error. Small helpers read bearer tokens, JSON
 * bodies and string members, and escape text for HTML and URLs.
 */
#include "emulator/http_util.hpp"

namespace lumora::emulator {

// The same handler serves both paths. It gets the plain server address, or that address with the
// gateway prefix appended, so links it builds stay under the prefix the client used.
void Router::Get(const std::string& pattern, RouteHandler handler) {
  const std::string gateway(kGatewayPrefix);
  server_.Get(pattern, [this, handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, Origin{address_});
  });
  server_.Get(gateway + pattern,
              [this, handler, gateway](const httplib::Request& req, httplib::Response& res) {
                handler(req, res, Origin{address_ + gateway});
              });
}

void Router::Post(const std::string& pattern, RouteHandler handler) {
  const std::string gateway(kGatewayPrefix);
  server_.Post(pattern, [this, handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, res, Origin{address_});
  });
  server_.Post(gateway + pattern,
               [this, handler, gateway](const httplib::Request& req, httplib::Response& res) {
                 handler(req, res, Origin{address_ + gateway});
               });
}

void SendJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendEnvelope(httplib::Response& res, const nlohmann::json& data) {
  SendJson(res, 200, {{"data", data}, {"status", {{"code", 0}, {"message", "success"}}}});
}

void SendEnvelopeError(httplib::Response& res, int code, const std::string& message) {
  // An envelope code outside 400 to 599 still goes in the body, while the HTTP status falls back
  // to 400. For example, code 1001 is sent as HTTP 400.
  const int http_status = code >= 400 && code < 600 ? code : 400;
  SendJson(res, http_status, {{"status", {{"code", code}, {"message", message}}}});
}

void SendApiError(httplib::Response& res, int status, const std::string& code,
                  const std::string& message) {
  SendJson(res, status, {{"code", code}, {"message", message}, {"error", code}});
}

std::string BearerToken(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme match is case-sensitive. A header that is only "Bearer " also yields "", so callers
  // cannot tell a missing header from an empty token.
  if (value.size() <= kScheme.size() || value.compare(0, kScheme.size(), kScheme) != 0) return "";
  return value.substr(kScheme.size());
}

std::optional<nlohmann::json> JsonObjectBody(const httplib::Request& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  // Parsing does not throw. Invalid JSON and valid non-object JSON both give nullopt.
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> StringMember(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEscape(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Only the RFC 3986 unreserved characters pass through. Every other byte, including space and
    // UTF-8 bytes, becomes %XX with upper-case hex digits.
    if (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 15];
    }
  }
  return out;
}

}  // namespace lumora::emulator

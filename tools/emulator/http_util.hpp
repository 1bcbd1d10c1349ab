#pragma once

#include <httplib.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace lumora::emulator {

// The managed runtime's gateway forwards requests below this path prefix.
inline constexpr std::string_view kGatewayPrefix = "/vaskir-proxy";

// Where one request arrived: the emulator's address plus the gateway prefix
// when it came through the gateway. Links in answers are built on it so that
// a client that came through the gateway stays on it.
struct Origin {
  std::string base;
};

using RouteHandler =
    std::function<void(const httplib::Request&, httplib::Response&, const Origin&)>;

// Registers routes on the server, each both at the root and below the gateway
// prefix. Patterns are regular expressions over the decoded path.
class Router {
 public:
  Router(httplib::Server& server, std::string address)
      : server_(server), address_(std::move(address)) {}

  void Get(const std::string& pattern, RouteHandler handler);
  void Post(const std::string& pattern, RouteHandler handler);

  // "http://127.0.0.1:PORT"
  const std::string& address() const { return address_; }

 private:
  httplib::Server& server_;
  std::string address_;
};

// A JSON body with the given HTTP status.
void SendJson(httplib::Response& res, int status, const nlohmann::json& body);

// The envelope of the account and model-spec services.
void SendEnvelope(httplib::Response& res, const nlohmann::json& data);
void SendEnvelopeError(httplib::Response& res, int code, const std::string& message);

// The error body of the task API and the image proxy: {"code","message","error"}.
void SendApiError(httplib::Response& res, int status, const std::string& code,
                  const std::string& message);

// The credential of an "Authorization: Bearer ..." header; empty when absent.
std::string BearerToken(const httplib::Request& req);

// The body parsed as a JSON object, or empty when it is not one.
std::optional<nlohmann::json> JsonObjectBody(const httplib::Request& req);

// The member `key` of a JSON object when it is a string; empty otherwise.
std::optional<std::string> StringMember(const nlohmann::json& object, const std::string& key);

// `text` with the HTML special characters escaped.
std::string HtmlEscape(std::string_view text);

// `text` with every byte outside the unreserved set percent-escaped.
std::string UrlEscape(std::string_view text);

}  // namespace lumora::emulator

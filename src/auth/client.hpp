#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "platform/env.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

// The account API client: identifying headers, the response envelope and the
// calls of the device-code login and the account commands.
namespace lumora::auth {

struct DeviceCodeResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::int64_t expires_in = 0;  // seconds
  std::int64_t interval = 0;   // seconds
};

struct TokenResponse {
  std::string status;
  std::string access_token;
  std::string refresh_token;
  std::string api_key;
};

struct MeResponse {
  std::string user_id;
  std::string email;
  std::string account;
  std::string name;
  std::string role;
};

class Client {
 public:
  // A client for `base_url` that sends its requests through `session` (which
  // must outlive it), with `token` as bearer credential when it is not empty.
  // `timeout_ms` replaces the service's own limit when given.
  Client(http::Session& session, std::string base_url, std::string token,
         std::optional<long> timeout_ms = std::nullopt);

  // The logged-in user (GET /api/v1/auth/me); fails with the envelope's error
  // or "user not found in response".
  Result<MeResponse> Me() const;

  // Registers a public key and obtains a device code (POST
  // /api/v1/cli/device/code); fails with a transport or envelope error.
  Result<DeviceCodeResponse> RequestDeviceCode(const std::string& client_id,
                                               const std::string& client_public_key) const;

  // Asks whether the device code has been authorised (POST /api/v1/cli/token);
  // fails with a transport or envelope error.
  Result<TokenResponse> PollToken(const std::string& device_code, const std::string& timestamp,
                                  const std::string& nonce, const std::string& proof) const;

 private:
  using Decoder = std::function<Status(const nlohmann::json&)>;

  Result<http::Response> send(const std::string& method, const std::string& path,
                              std::string body) const;
  Status get(const std::string& path, const Decoder& decode) const;
  Status post(const std::string& path, std::string body, const Decoder& decode) const;
  Status readGet(const std::string& raw, const Decoder& decode) const;
  Status readPost(const std::string& raw, const Decoder& decode) const;

  std::string base_url_;
  std::string token_;
  std::optional<long> timeout_ms_;
  http::Session* session_;
};

// A client for LUMORA_BASE_URL in `environment` (taken verbatim when not
// empty) or the built-in account API address, with `token` (may be empty).
Client NewClient(http::Session& session, const env::Environment& environment,
                 const std::string& token);

}  // namespace lumora::auth

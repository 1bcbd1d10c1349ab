#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "auth/client.hpp"
#include "platform/clock.hpp"
#include "platform/crypto.hpp"
#include "platform/result.hpp"

// The device-code login: a fresh key pair, the browser hand-off and polling
// with signed proofs until the service hands out the tokens.
namespace lumora::auth {

// Shows a URL to the user; fails when it could not be handed on.
using BrowserOpener = std::function<Status(const std::string& url)>;

struct LoginResult {
  std::string access_token;
  std::string refresh_token;
  std::string api_key;
};

// Runs the whole login through `client` (which has no token), printing the URL, the code and the
// progress lines to `out`; fails when no key pair can be made, the device code cannot be obtained,
// the code expires or the deadline passes. The server's poll interval is capped at a minute and its
// expiry at half an hour. Failed polls are retried and told to `report`.
Result<LoginResult> Login(const Client& client, const BrowserOpener& opener, std::ostream& out,
                          timing::Clock& clock = timing::SystemClock(),
                          const timing::PollReport& report = {});

struct KeyPair {
  std::string public_key;  // 43 characters of unpadded base64url
  crypto::Ed25519PrivateKey private_key;
};

// A fresh Ed25519 key pair; fails when OpenSSL cannot make one.
Result<KeyPair> GenerateKeyPair();

// The unpadded base64url Ed25519 signature over the SHA-256 digest of
// "device_code:timestamp:nonce"; fails only when signing fails.
Result<std::string> BuildProof(const crypto::Ed25519PrivateKey& key, const std::string& device_code,
                               std::int64_t timestamp, const std::string& nonce);

// `uri` with its `code` query parameter set to `user_code` and the query in
// sorted form; `uri` unchanged when either is empty or `uri` is no URL.
std::string BuildVerificationURL(const std::string& uri, const std::string& user_code);

// Starts the program named by `browser` (the BROWSER variable), or xdg-open
// when `browser` is empty or cannot be started, with `url` as its one argument
// and without waiting; fails for a URL that is not http or https, or when
// neither can be started. A `browser` that cannot be started is reported on
// `warnings` when given.
Status OpenBrowser(const std::string& browser, const std::string& url,
                   std::ostream* warnings = nullptr);

}  // namespace lumora::auth

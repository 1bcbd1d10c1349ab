#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/emulator_process.hpp"

namespace lumora::emulator::testing {

using lumora::testing::EmulatorProcess;
using nlohmann::json;

// An HTTP client for the emulator with short time-outs.
std::unique_ptr<httplib::Client> ClientFor(const EmulatorProcess& emulator);

// The body of a response parsed as JSON (null when it is not JSON).
json BodyOf(const httplib::Result& res);

// A fresh Ed25519 key pair, signing like the CLI's login does.
class LoginKey {
 public:
  LoginKey();
  // The public key in unpadded base64url.
  std::string PublicText() const;
  // The proof over SHA-256("device:timestamp:nonce").
  std::string Proof(const std::string& device_code, const std::string& timestamp,
                    const std::string& nonce) const;
  // A signature of `message` itself, in unpadded base64url.
  std::string SignRaw(const std::string& message) const;

 private:
  struct Deleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Deleter> key_;
};

// The poll body for one proof.
json PollBody(const std::string& device_code, const std::string& timestamp,
              const std::string& nonce, const std::string& proof);

// The current Unix time in seconds, as text.
std::string NowSeconds();

// A nonce never used before.
std::string FreshNonce();

// The tokens of a completed login on an emulator started with --auto-approve.
struct Tokens {
  std::string access_token;
  std::string refresh_token;
  std::string api_key;
};
Tokens Login(httplib::Client& client);

// Headers carrying a bearer credential.
httplib::Headers Bearer(const std::string& token);

// One TCP connection to the emulator spoken to by hand, so that a test sees
// what happens to the connection itself: kept open, reused, or dropped.
class RawConnection {
 public:
  // Connects to 127.0.0.1:port; Connected() tells whether it worked.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // Sends one HTTP/1.1 request (kept alive) with an optional bearer token and
  // JSON body; false when the bytes could not be written.
  bool Send(const std::string& method, const std::string& path, const std::string& token = "",
            const std::string& body = "");
  // The next answer on the connection: its status and body, or empty when the
  // connection ended (or `seconds` passed) before a whole answer came.
  // `bytes_seen` tells how much arrived at all.
  struct Answer {
    int status = 0;
    std::string body;
  };
  std::optional<Answer> Read(double seconds, std::size_t* bytes_seen = nullptr);

 private:
  int fd_ = -1;
  std::string buffered_;
};

}  // namespace lumora::emulator::testing

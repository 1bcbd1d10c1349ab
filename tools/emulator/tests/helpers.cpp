/*
 * Supplies the test side of the emulator protocol: HTTP clients and JSON decoding, an Ed25519
 * login key with the proofs the token endpoint checks, a full device login, and a raw socket
 * connection for tests that need control over framing. Login chains the other helpers in the order
 * the server needs: a device code for the key's public text, then signed polls until the answer
 * says authorized. RawConnection keeps unread bytes between Read calls, so answers that arrive
 * together are handed out one per call.
 */
#include "helpers.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "emulator/crypto.hpp"

namespace lumora::emulator::testing {

// Five seconds to connect and twenty to read, so a stuck emulator fails the test instead of
// hanging it.
std::unique_ptr<httplib::Client> ClientFor(const EmulatorProcess& emulator) {
  auto client = std::make_unique<httplib::Client>(emulator.address());
  client->set_connection_timeout(5);
  client->set_read_timeout(20);
  return client;
}

// Yields JSON null both when no response arrived and when the body is not JSON, so callers can
// index the result without checking first.
json BodyOf(const httplib::Result& res) {
  if (!res) return nullptr;
  auto j = json::parse(res->body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

// Makes a new Ed25519 key pair through OpenSSL, so every LoginKey is distinct, which the tests
// rely on for a stranger's key.
LoginKey::LoginKey() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &raw);
  EVP_PKEY_CTX_free(ctx);
  key_.reset(raw);
}

// Exports the 32 raw public-key bytes as base64url, the form the device-code request carries.
std::string LoginKey::PublicText() const {
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  return Base64UrlEncode(pub);
}

// Ed25519 signs the message itself in one pass, hence the null digest and the one-shot
// EVP_DigestSign; the 64-byte signature is then base64url encoded.
std::string LoginKey::SignRaw(const std::string& message) const {
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return Base64UrlEncode(sig);
}

// A valid proof signs the Sha256 of device code, timestamp and nonce joined by colons; calling
// SignRaw on the joined text alone gives a different proof, which the server refuses.
std::string LoginKey::Proof(const std::string& device_code, const std::string& timestamp,
                            const std::string& nonce) const {
  return SignRaw(Sha256(device_code + ":" + timestamp + ":" + nonce));
}

json PollBody(const std::string& device_code, const std::string& timestamp,
              const std::string& nonce, const std::string& proof) {
  return {
      {"device_code", device_code}, {"timestamp", timestamp}, {"nonce", nonce}, {"proof", proof}};
}

// Unix time in whole seconds, as decimal text.
std::string NowSeconds() {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

std::string FreshNonce() { return RandomHex(16); }

Tokens Login(httplib::Client& client) {
  LoginKey key;
  const json request = {{"client_id", "lumora-cli"}, {"client_public_key", key.PublicText()}};
  const json code =
      BodyOf(client.Post("/api/v1/cli/device/code", request.dump(), "application/json"));
  const std::string device_code = code["data"]["device_code"];
  // Three polls cover auto-approve, where the second poll is the first to authorize.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string ts = NowSeconds();
    const std::string nonce = FreshNonce();
    const json answer = BodyOf(
        client.Post("/api/v1/cli/token",
                    PollBody(device_code, ts, nonce, key.Proof(device_code, ts, nonce)).dump(),
                    "application/json"));
    if (answer["data"].value("status", "") == "authorized") {
      return {answer["data"]["access_token"], answer["data"]["refresh_token"],
              answer["data"]["api_key"]};
    }
  }
  // Records a non-fatal failure and returns empty tokens, so the calling test carries on and fails
  // where it uses them.
  ADD_FAILURE() << "login was not authorized";
  return {};
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

RawConnection::RawConnection(int port) {
  // fd_ is -1 after a failed socket call or a failed connect to the loopback port, and the
  // destructor then closes nothing.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  // A POST always carries Content-Length, even when it is zero, so the server knows where the
  // request ends.
  if (!body.empty() || method == "POST") {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::string_view rest = request;
  // send may take only part of the request, so the loop sends the rest; MSG_NOSIGNAL turns a
  // closed peer into a false return instead of SIGPIPE.
  while (!rest.empty()) {
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns one answer per call, taking it first from bytes left over from earlier reads; bytes_seen
// receives the count of bytes this call received, 0 when nothing arrived.
std::optional<RawConnection::Answer> RawConnection::Read(double seconds, std::size_t* bytes_seen) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int>(seconds * 1000));
  std::size_t seen = 0;
  const auto done = [&](std::optional<Answer> answer) {
    if (bytes_seen != nullptr) *bytes_seen = seen;
    return answer;
  };
  for (;;) {
    // A whole answer: the head, then as many body bytes as Content-Length says.
    if (const auto head_end = buffered_.find("\r\n\r\n"); head_end != std::string::npos) {
      const std::string head = buffered_.substr(0, head_end);
      std::size_t length = 0;
      // Scans each header line after the status line, comparing names in lowercase; without a
      // Content-Length line the length stays 0 and the body is empty.
      for (std::size_t at = head.find("\r\n"); at != std::string::npos;
           at = head.find("\r\n", at + 2)) {
        const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        std::string name = line.substr(0, line.find(':'));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name == "content-length") length = std::stoul(line.substr(line.find(':') + 1));
      }
      // For example, a head ending at offset 100 with Content-Length 20 needs 124 buffered bytes;
      // anything after them stays for the next call.
      if (buffered_.size() >= head_end + 4 + length) {
        Answer answer;
        // The status is the three digits after the first space of the status line.
        answer.status = std::stoi(head.substr(head.find(' ') + 1, 3));
        answer.body = buffered_.substr(head_end + 4, length);
        buffered_.erase(0, head_end + 4 + length);
        return done(answer);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return done(std::nullopt);
    pollfd p{fd_, POLLIN, 0};
    // A timed-out or interrupted poll goes back round the loop, where the deadline check ends the
    // wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return done(std::nullopt);  // the server ended the connection
    seen += static_cast<std::size_t>(n);
    buffered_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace lumora::emulator::testing

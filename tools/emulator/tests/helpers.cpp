#include "helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "emulator/crypto.hpp"

namespace lumora::emulator::testing {

std::unique_ptr<httplib::Client> ClientFor(const EmulatorProcess& emulator) {
  auto client = std::make_unique<httplib::Client>(emulator.address());
  client->set_connection_timeout(5);
  client->set_read_timeout(20);
  return client;
}

json BodyOf(const httplib::Result& res) {
  if (!res) return nullptr;
  auto j = json::parse(res->body, nullptr, false);
  return j.is_discarded() ? json(nullptr) : j;
}

LoginKey::LoginKey() {
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &raw);
  EVP_PKEY_CTX_free(ctx);
  key_.reset(raw);
}

std::string LoginKey::PublicText() const {
  std::string pub(32, '\0');
  std::size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  return Base64UrlEncode(pub);
}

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

std::string LoginKey::Proof(const std::string& device_code, const std::string& timestamp,
                            const std::string& nonce) const {
  return SignRaw(Sha256(device_code + ":" + timestamp + ":" + nonce));
}

json PollBody(const std::string& device_code, const std::string& timestamp,
              const std::string& nonce, const std::string& proof) {
  return {
      {"device_code", device_code}, {"timestamp", timestamp}, {"nonce", nonce}, {"proof", proof}};
}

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
  ADD_FAILURE() << "login was not authorized";
  return {};
}

httplib::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

}  // namespace lumora::emulator::testing

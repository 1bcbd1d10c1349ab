#include "auth/service.hpp"

#include <algorithm>

#include "auth/client.hpp"
#include "platform/format.hpp"
#include "platform/process.hpp"
#include "platform/term.hpp"
#include "platform/url.hpp"

namespace lumora::auth {
namespace {

const char kClientID[] = "lumora-cli";

// The server chooses the poll interval and the code's lifetime; a login
// neither waits longer than a minute between polls nor runs past half an hour,
// whatever it says.
constexpr std::int64_t kMaxIntervalSeconds = 60;
constexpr std::int64_t kMaxLoginSeconds = 30 * 60;

}  // namespace

Result<KeyPair> GenerateKeyPair() {
  auto key = crypto::GenerateEd25519Key();
  if (!key) return Fail(key.error());
  auto public_key = crypto::Ed25519PublicKey(*key);
  if (!public_key) return Fail(public_key.error());
  return KeyPair{crypto::Base64URL(*public_key), std::move(*key)};
}

Result<std::string> BuildProof(const crypto::Ed25519PrivateKey& key, const std::string& device_code,
                               std::int64_t timestamp, const std::string& nonce) {
  const std::string message = device_code + ":" + std::to_string(timestamp) + ":" + nonce;
  // The service verifies the signature over the raw digest bytes, not the text.
  auto digest = crypto::SHA256(message);
  if (!digest) return Fail(digest.error());
  auto signature = crypto::Ed25519Sign(key, *digest);
  if (!signature) return Fail(signature.error());
  return crypto::Base64URL(*signature);
}

std::string BuildVerificationURL(const std::string& uri, const std::string& user_code) {
  if (uri.empty() || user_code.empty()) return uri;
  auto parsed = url::Parse(uri);
  if (!parsed) return uri;
  url::Values values = url::ParseQuery(parsed->raw_query);
  values["code"] = {user_code};
  parsed->raw_query = url::Encode(values);
  return parsed->String();
}

Status OpenBrowser(const std::string& browser, const std::string& url, std::ostream* warnings) {
  // The address comes from the server; a file: or custom-scheme URI must not
  // reach the desktop's opener, which would open local files or programs.
  const auto parsed = url::Parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail("refusing to open " + format::Quote(url) + ": not an http or https URL");
  }
  // BROWSER names one program (a name on PATH or a path), run without a shell
  // so that nothing in the URL or the variable is interpreted.
  if (!browser.empty()) {
    auto started = process::StartDetached(browser, {url});
    if (started) return {};
    if (warnings != nullptr) {
      *warnings << "warning: BROWSER: " << term::Printable(started.error().text())
                << "; using xdg-open instead\n";
      warnings->flush();
    }
  }
  return process::StartDetached("xdg-open", {url});
}

Result<LoginResult> Login(const Client& client, const BrowserOpener& opener, std::ostream& out,
                          timing::Clock& clock, const timing::PollReport& report) {
  auto keys = GenerateKeyPair();
  if (!keys) return Fail(Error::Wrap("failed to generate key pair: ", keys.error()));

  auto device = client.RequestDeviceCode(kClientID, keys->public_key);
  if (!device) return Fail(Error::Wrap("failed to connect to Lumora: ", device.error()));

  const std::string verification_url =
      BuildVerificationURL(device->verification_uri, device->user_code);
  out << "\nURL:  " << term::Printable(verification_url)
      << "\nCode: " << term::Printable(device->user_code) << "\n\n";
  if (opener(verification_url)) {
    out << "Opened your browser automatically. If the page does not load, visit the URL above "
           "manually.\n";
  } else {
    out << "(Could not open browser automatically. Please visit the URL above.)\n";
  }
  out << "Waiting for authorization...\n";
  out.flush();

  const auto deadline = timing::DeadlineAfter(
      clock.Now(), std::chrono::seconds(std::min(device->expires_in, kMaxLoginSeconds)));
  const std::chrono::seconds interval(
      device->interval < 1 ? 5 : std::min(device->interval, kMaxIntervalSeconds));

  for (;;) {
    // Checked only before the sleep: a poll sent after the deadline still counts.
    if (!(clock.Now() < deadline)) {
      return Fail(Error("authorization timed out").About({.subject = Facts::Subject::kLogin}));
    }
    clock.Sleep(interval);

    const std::int64_t timestamp = clock.UnixSeconds();
    auto nonce = crypto::NewUUIDv4();
    if (!nonce) return Fail(Error::Wrap("failed to sign login proof: ", nonce.error()));
    auto proof = BuildProof(keys->private_key, device->device_code, timestamp, *nonce);
    if (!proof) return Fail(Error::Wrap("failed to sign login proof: ", proof.error()));

    auto answer = client.PollToken(device->device_code, std::to_string(timestamp), *nonce, *proof);
    if (!answer) {
      // A failed poll is retried at the next interval, unless time is up.
      if (report && clock.Now() < deadline) report(&answer.error());
      continue;
    }
    if (report && clock.Now() < deadline) report(nullptr);
    if (answer->status == "expired") {
      return Fail(Error("authorization code expired").About({.subject = Facts::Subject::kLogin}));
    }
    if ((answer->status == "authorized" || answer->status.empty()) &&
        !answer->access_token.empty()) {
      return LoginResult{answer->access_token, answer->refresh_token, answer->api_key};
    }
  }
}

}  // namespace lumora::auth

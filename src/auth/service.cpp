#include "auth/service.hpp"

#include <algorithm>
#include <thread>

#include "auth/client.hpp"
#include "platform/format.hpp"
#include "platform/process.hpp"
#include "platform/term.hpp"
#include "platform/url.hpp"

namespace lumora::auth {
namespace {

const char kClientID[] = "lumora-cli";
const char kLoginHint[] = "Run: lumora auth login";

// Server-given durations are capped so that the time arithmetic cannot
// overflow; a century is as good as forever for a login.
constexpr std::int64_t kMaxSeconds = 100LL * 365 * 24 * 3600;

std::int64_t capSeconds(std::int64_t seconds) { return std::min(seconds, kMaxSeconds); }

}  // namespace

PollClock RealPollClock() {
  return PollClock{
      [] { return std::chrono::steady_clock::now(); },
      [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
      },
      [](std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); },
  };
}

Result<KeyPair> generateKeyPair() {
  auto key = crypto::GenerateEd25519Key();
  if (!key) return Fail(key.error());
  auto public_key = crypto::Ed25519PublicKey(*key);
  if (!public_key) return Fail(public_key.error());
  return KeyPair{crypto::Base64URL(*public_key), std::move(*key)};
}

Result<std::string> buildProof(const crypto::Ed25519PrivateKey& key, const std::string& device_code,
                               std::int64_t timestamp, const std::string& nonce) {
  const std::string message = device_code + ":" + std::to_string(timestamp) + ":" + nonce;
  // The service verifies the signature over the raw digest bytes, not the text.
  auto digest = crypto::SHA256(message);
  if (!digest) return Fail(digest.error());
  auto signature = crypto::Ed25519Sign(key, *digest);
  if (!signature) return Fail(signature.error());
  return crypto::Base64URL(*signature);
}

std::string buildVerificationURL(const std::string& uri, const std::string& user_code) {
  if (uri.empty() || user_code.empty()) return uri;
  auto parsed = url::Parse(uri);
  if (!parsed) return uri;
  url::Values values = url::ParseQuery(parsed->raw_query);
  values["code"] = {user_code};
  parsed->raw_query = url::Encode(values);
  return parsed->String();
}

Status openBrowser(const std::string& url) {
  // The address comes from the server; a file: or custom-scheme URI must not
  // reach the desktop's opener, which would open local files or programs.
  const auto parsed = url::Parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) {
    return Fail("refusing to open " + format::Quote(url) + ": not an http or https URL");
  }
  return process::StartDetached("xdg-open", {url});
}

Result<LoginResult> Login(const BrowserOpener& opener, std::ostream& out, const PollClock& clock) {
  auto keys = generateKeyPair();
  if (!keys) return Fail(Error::Wrap("failed to generate key pair: ", keys.error()));

  const Client client = NewClient("");
  auto device = client.RequestDeviceCode(kClientID, keys->public_key);
  if (!device) return Fail(Error::Wrap("failed to connect to Lumora: ", device.error()));

  const std::string verification_url =
      buildVerificationURL(device->VerificationURI, device->UserCode);
  out << "\nURL:  " << term::Printable(verification_url)
      << "\nCode: " << term::Printable(device->UserCode) << "\n\n";
  if (opener(verification_url)) {
    out << "Opened your browser automatically. If the page does not load, visit the URL above "
           "manually.\n";
  } else {
    out << "(Could not open browser automatically. Please visit the URL above.)\n";
  }
  out << "Waiting for authorization...\n";
  out.flush();

  const auto deadline = clock.monotonic_now() + std::chrono::seconds(capSeconds(device->ExpiresIn));
  const std::chrono::seconds interval(device->Interval < 1 ? 5 : capSeconds(device->Interval));

  for (;;) {
    // Checked only before the sleep: a poll sent after the deadline still counts.
    if (clock.monotonic_now() >= deadline) {
      return Fail(Error::CLI("authorization timed out", kLoginHint));
    }
    clock.sleep(interval);

    const std::int64_t timestamp = clock.unix_seconds();
    auto nonce = crypto::NewUUIDv4();
    if (!nonce) return Fail(Error::Wrap("failed to sign login proof: ", nonce.error()));
    auto proof = buildProof(keys->private_key, device->DeviceCode, timestamp, *nonce);
    if (!proof) return Fail(Error::Wrap("failed to sign login proof: ", proof.error()));

    auto answer = client.PollToken(device->DeviceCode, std::to_string(timestamp), *nonce, *proof);
    if (!answer) continue;  // a failed poll is retried at the next interval
    if (answer->Status == "expired") {
      return Fail(Error::CLI("authorization code expired", kLoginHint));
    }
    if ((answer->Status == "authorized" || answer->Status.empty()) &&
        !answer->AccessToken.empty()) {
      return LoginResult{answer->AccessToken, answer->RefreshToken, answer->APIKey};
    }
  }
}

}  // namespace lumora::auth

/*
 * Serves a device-code login for command-line clients. A client posts its Ed25519 public key and
 * gets a device code, a short user code and a verification link. A user opens that link in a
 * browser and approves the code. The client keeps polling with proofs signed by its key until the
 * poll returns credentials. Every handler that reads or changes the pending codes or seen nonces
 * holds mu_, so each request sees and leaves both maps consistent. Expired codes are pruned when a
 * new code is requested. A code that expires before then is dropped when it is next polled.
 */
#include "emulator/account_service.hpp"

#include <charconv>

#include "emulator/crypto.hpp"

namespace lumora::emulator {
namespace {

// Wraps a body in a minimal HTML page. Title and body go in unescaped, so callers must pass fixed
// text or run user input through HtmlEscape first, as the handlers below do.
std::string page(const std::string& title, const std::string& body) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>body{font-family:sans-serif;max-width:32em;margin:4em auto;color:#222}"
         ".code{font-size:2em;letter-spacing:.15em;font-family:monospace}"
         "button{font-size:1.2em;padding:.4em 1.4em}</style></head><body>\n<h1>" +
         title + "</h1>\n" + body + "\n</body></html>\n";
}

// Accepts only a whole decimal integer. For example, "12a" stops early and "" fails the empty
// check, so both return nullopt. from_chars takes a leading '-' but not '+' or spaces.
std::optional<std::int64_t> parseInt(const std::string& text) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Compares two secrets without leaking where they first differ.
bool sameSecret(const std::string& a, const std::string& b) {
  // Strings of different lengths return at once. For equal lengths every byte is XORed into diff,
  // so the loop always runs the full length.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// Each route's lambda captures this, so the service must outlive the router's server. The address
// is captured by value so the device-code handler can build the verification link.
void AccountService::Register(Router& router) {
  const std::string address = router.address();
  router.Post("/api/v1/cli/device/code",
              [this, address](const httplib::Request& req, httplib::Response& res, const Origin&) {
                requestDeviceCode(req, res, address);
              });
  router.Post("/api/v1/cli/token", [this](const httplib::Request& req, httplib::Response& res,
                                          const Origin&) { pollToken(req, res); });
  router.Get("/api/v1/auth/me", [this](const httplib::Request& req, httplib::Response& res,
                                       const Origin&) { me(req, res); });
  router.Get("/device", [this](const httplib::Request& req, httplib::Response& res, const Origin&) {
    verificationPage(req, res);
  });
  router.Post("/device/approve", [this](const httplib::Request& req, httplib::Response& res,
                                        const Origin&) { approve(req, res); });
}

// Draws 8 random bytes, maps each into the 20-letter alphabet and puts a dash after the fourth,
// giving a code like "BCDF-GHJK". It retries until the code differs from every stored code.
// Callers must hold mu_ because it reads codes_.
std::string AccountService::newUserCode() {
  // No vowels or look-alike characters, so codes read unambiguously and never
  // spell words.
  static constexpr std::string_view kAlphabet = "BCDFGHJKLMNPQRSTVWXZ";
  for (;;) {
    const std::string bytes = RandomBytes(8);
    std::string code;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i == 4) code += '-';
      code += kAlphabet[static_cast<unsigned char>(bytes[i]) % kAlphabet.size()];
    }
    bool taken = false;
    // The scan covers expired entries too, unless requestDeviceCode has already pruned them.
    for (const auto& [dc, entry] : codes_) taken = taken || entry.user_code == code;
    if (!taken) return code;
  }
}

void AccountService::requestDeviceCode(const httplib::Request& req, httplib::Response& res,
                                       const std::string& address) {
  const auto body = JsonObjectBody(req);
  if (!body) return SendEnvelopeError(res, 400, "request body must be a JSON object");
  const auto client_id = StringMember(*body, "client_id");
  if (!client_id || client_id->empty()) return SendEnvelopeError(res, 400, "client_id is required");
  const auto key_text = StringMember(*body, "client_public_key");
  // The key must decode as unpadded base64url to exactly 32 bytes. A missing member, padding, a
  // bad character or a wrong length all give the same 400.
  const auto key = key_text ? Base64UrlDecode(*key_text) : std::nullopt;
  if (!key || key->size() != 32) {
    return SendEnvelopeError(res, 400,
                             "client_public_key must be a 32-byte Ed25519 key in unpadded "
                             "base64url");
  }

  std::lock_guard lock(mu_);
  const std::int64_t now = NowMillis();
  // Expired codes are pruned first, so newUserCode does not collide with them and the map does not
  // grow without bound.
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
  const std::string device_code = "dc_" + RandomHex(20);
  DeviceCode code;
  code.public_key = *key;
  code.user_code = newUserCode();
  code.form_token = RandomHex(16);
  // With the default 600 seconds, the code expires 600,000 ms after it was issued.
  code.expires_at_ms = now + options_.expires_in_seconds * 1000LL;
  codes_[device_code] = code;
  SendEnvelope(res, {{"device_code", device_code},
                     {"user_code", code.user_code},
                     {"verification_uri", address + "/device"},
                     {"expires_in", options_.expires_in_seconds},
                     {"interval", options_.poll_interval_seconds}});
}

std::string AccountService::checkProof(const DeviceCode& code, const std::string& device_code,
                                       const std::string& timestamp, const std::string& nonce,
                                       const std::string& proof) {
  const auto ts = parseInt(timestamp);
  if (!ts) return "timestamp must be Unix seconds";
  const std::int64_t now_ms = NowMillis();
  // The skew is compared in whole seconds, in both directions. With a 300-second window, a
  // timestamp 301 seconds ahead or behind the emulator's clock fails.
  const std::int64_t skew = now_ms / 1000 - *ts;
  if (skew > options_.proof_window_seconds || -skew > options_.proof_window_seconds) {
    return "timestamp is outside the accepted window";
  }
  if (nonce.empty() || nonce.size() > 128) return "nonce is required";
  const auto signature = Base64UrlDecode(proof);
  if (!signature || signature->size() != 64)
    return "proof must be a 64-byte signature in base64url";
  // The signed message is the SHA-256 of "device_code:timestamp:nonce", using the timestamp
  // exactly as sent, so "0100" and "100" sign different messages.
  const std::string digest = Sha256(device_code + ":" + timestamp + ":" + nonce);
  if (!VerifyEd25519(code.public_key, digest, *signature)) {
    return "proof does not verify with the key registered for this device code";
  }
  // Nonces are remembered only once a proof verifies, so forged polls cannot
  // burn them; a stored nonce can be forgotten once its timestamp could no
  // longer pass the window check.
  const std::int64_t keep_ms = (2 * options_.proof_window_seconds + 60) * 1000;
  // Nonces older than keep_ms are pruned before the new one is inserted. With a 300-second window,
  // keep_ms is 660,000 ms. Nonces are shared across all device codes.
  std::erase_if(seen_nonces_, [&](const auto& entry) { return entry.second + keep_ms < now_ms; });
  // emplace fails for a repeated nonce, so each nonce verifies at most once while it is
  // remembered.
  if (!seen_nonces_.emplace(nonce, now_ms).second) return "nonce has already been used";
  return "";
}

void AccountService::pollToken(const httplib::Request& req, httplib::Response& res) {
  const auto body = JsonObjectBody(req);
  if (!body) return SendEnvelopeError(res, 400, "request body must be a JSON object");
  const std::string device_code = StringMember(*body, "device_code").value_or("");
  const std::string timestamp = StringMember(*body, "timestamp").value_or("");
  const std::string nonce = StringMember(*body, "nonce").value_or("");
  const std::string proof = StringMember(*body, "proof").value_or("");

  std::lock_guard lock(mu_);
  const auto it = codes_.find(device_code);
  if (it == codes_.end()) return SendEnvelopeError(res, 400, "unknown device code");
  // Expiry is checked before the proof, so even an unsigned poll on an expired code removes it and
  // gets "expired". Later polls get "unknown device code".
  if (it->second.expires_at_ms <= NowMillis()) {
    codes_.erase(it);
    return SendEnvelope(res, {{"status", "expired"}});
  }
  // A missing member became "" and fails here with a specific message, because the proof is
  // checked only after the code lookup.
  if (const std::string failure = checkProof(it->second, device_code, timestamp, nonce, proof);
      !failure.empty()) {
    return SendEnvelopeError(res, 400, "invalid proof: " + failure);
  }
  // With auto_approve, the first valid poll marks the code approved but still answers "pending",
  // so credentials arrive on the next poll.
  if (!it->second.approved) {
    if (options_.auto_approve) it->second.approved = true;
    return SendEnvelope(res, {{"status", "pending"}});
  }
  // The code is erased before credentials are issued, so one device code yields one set of
  // credentials. Later polls get "unknown device code".
  codes_.erase(it);
  const Credentials c = store_.Issue(DemoUser());
  SendEnvelope(res, {{"status", "authorized"},
                     {"access_token", c.access_token},
                     {"refresh_token", c.refresh_token},
                     {"api_key", c.api_key}});
}

void AccountService::me(const httplib::Request& req, httplib::Response& res) {
  // A missing or malformed Authorization header gives an empty token, which is passed to the store
  // as is.
  const auto user = store_.UserForAccessToken(BearerToken(req));
  if (!user) return SendEnvelopeError(res, 401, "session expired or token unknown");
  SendEnvelope(res, {{"user",
                      {{"id", user->id},
                       {"email", user->email},
                       {"account", user->account},
                       {"name", user->name},
                       {"role", user->role}}}});
}

void AccountService::verificationPage(const httplib::Request& req, httplib::Response& res) {
  const std::string user_code = req.get_param_value("code");
  std::lock_guard lock(mu_);
  const DeviceCode* found = nullptr;
  // Expired entries are skipped without being removed. If several codes matched, the last one in
  // map order would win.
  for (const auto& [dc, entry] : codes_) {
    if (entry.user_code == user_code && entry.expires_at_ms > NowMillis()) found = &entry;
  }
  if (found == nullptr) {
    const std::string notice = user_code.empty() ? ""
                                                 : "<p>The code <b>" + HtmlEscape(user_code) +
                                                       "</b> is unknown or has expired.</p>";
    res.set_content(page("Connect the lumora CLI",
                         notice + "<form method=\"get\" action=\"device\"><p>Enter the code "
                                  "shown in your terminal:</p><input name=\"code\" "
                                  "autofocus> <button type=\"submit\">Continue</button></form>"),
                    "text/html; charset=utf-8");
    return;
  }
  if (found->approved) {
    res.set_content(page("Device approved", "<p>You can return to your terminal.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  // The approval form carries the user code and the code's form_token as hidden fields. approve
  // needs both to match a live entry.
  res.set_content(
      page("Connect the lumora CLI",
           "<p>Confirm that this code matches the one in your terminal:</p>\n<p class=\"code\">" +
               HtmlEscape(found->user_code) + "</p>\n<p>Signing in as " +
               HtmlEscape(DemoUser().email) +
               ".</p>\n<form method=\"post\" action=\"device/approve\">"
               "<input type=\"hidden\" name=\"user_code\" value=\"" +
               HtmlEscape(found->user_code) +
               "\"><input type=\"hidden\" name=\"form_token\" value=\"" + found->form_token +
               "\"><button type=\"submit\">Approve</button></form>"),
      "text/html; charset=utf-8");
}

void AccountService::approve(const httplib::Request& req, httplib::Response& res) {
  const std::string user_code = req.get_param_value("user_code");
  const std::string form_token = req.get_param_value("form_token");
  std::lock_guard lock(mu_);
  for (auto& [dc, entry] : codes_) {
    // The form token must match the one shown on the page for the same user code, so a post built
    // from the user code alone is rejected with the 400 page below.
    if (entry.user_code == user_code && entry.expires_at_ms > NowMillis() &&
        sameSecret(entry.form_token, form_token)) {
      entry.approved = true;
      res.set_content(page("Device approved", "<p>You can return to your terminal.</p>"),
                      "text/html; charset=utf-8");
      return;
    }
  }
  res.status = 400;
  res.set_content(page("Approval failed",
                       "<p>The code is unknown, has expired, or the form is stale. Start again "
                       "from the link in your terminal.</p>"),
                  "text/html; charset=utf-8");
}

}  // namespace lumora::emulator

/*
 * Tests the device-code login against a fake server and a fake clock. It also covers the Ed25519
 * proofs the login signs, the verification URL builder and the browser opener. opensslVerifies
 * checks proofs with OpenSSL directly, and expectProofOver demands a signature over the raw
 * SHA-256 digest of "device:timestamp:nonce" and no other form of that text. The LoginTest fixture
 * gives scripted replies to a FakeServer and runs Login with a recording opener, an ostringstream
 * and the FakeClock, then filters the recorded requests by path. Browser tests put shell scripts
 * on a temporary PATH that append their arguments to a file, which awaitLine reads.
 */
#include "auth/service.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "clierrors/clierrors.hpp"
#include "platform/format.hpp"
#include "support/env_guard.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_session.hpp"

namespace lumora::auth {
namespace {

using testing::EnvGuard;
using testing::FakeClock;
using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;
using Json = nlohmann::json;
using std::chrono::milliseconds;

// Turns each byte into two lowercase hex digits, high nibble first; a byte 0x3a becomes "3a".
std::string hexOf(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// Checks an Ed25519 signature with OpenSSL directly, independent of the code
// under test.
bool opensslVerifies(const std::string& public_key_text, const std::string& proof_text,
                     std::string_view message) {
  // Key and signature arrive as base64url text; a raw Ed25519 public key is 32 bytes, so any other
  // length fails before OpenSSL sees it.
  auto pub = crypto::DecodeBase64URL(public_key_text);
  auto sig = crypto::DecodeBase64URL(proof_text);
  if (!pub || !sig || pub->size() != 32) return false;
  // The OpenSSL free functions serve as deleters, so the key and context are released on every
  // return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub->data()), pub->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, so the digest type is null and the whole message is verified
  // in one EVP_DigestVerify call.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// The proof must be checkable only over the raw digest of the text.
void expectProofOver(const std::string& public_key, const std::string& proof,
                     const std::string& text) {
  // The digest is kept as raw bytes; the three checks below tell that form apart from the plain
  // text and from its hex spelling.
  const std::string digest = *crypto::SHA256(text);
  EXPECT_TRUE(opensslVerifies(public_key, proof, digest)) << text;
  EXPECT_FALSE(opensslVerifies(public_key, proof, text)) << text;
  EXPECT_FALSE(opensslVerifies(public_key, proof, hexOf(digest))) << text;
}

TEST(AuthProof, GeneratedKeyTextIsTheRawPublicKey) {
  auto keys = GenerateKeyPair();
  ASSERT_TRUE(keys) << keys.error().text();
  // 43 characters is the unpadded base64url length of 32 bytes: 256 bits / 6 bits per character =
  // 42.7, rounded up to 43.
  ASSERT_EQ(keys->public_key.size(), 43u);
  EXPECT_EQ(keys->public_key.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Deriving the public key again from the private key and encoding it shows the text is exactly
  // that key.
  EXPECT_EQ(crypto::Base64URL(*crypto::Ed25519PublicKey(keys->private_key)), keys->public_key);

  auto proof = BuildProof(keys->private_key, "dev", 1700000123, "n-1");
  ASSERT_TRUE(proof);
  // 86 is the unpadded base64url length of a 64-byte Ed25519 signature: 512 / 6 = 85.3, rounded
  // up.
  EXPECT_EQ(proof->size(), 86u);
  expectProofOver(keys->public_key, *proof, "dev:1700000123:n-1");
}

TEST(AuthProof, PinnedByRfc8032Key) {
  // TEST 1 of RFC 8032 section 7.1; the expected proof was made with the
  // openssl command-line tool from the same seed and message digest.
  std::string seed;
  const std::string hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Reads the hex seed two characters at a time, one byte per pair.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    seed += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  auto key = crypto::Ed25519KeyFromSeed(seed);
  ASSERT_TRUE(key);
  auto proof = BuildProof(*key, "dev-123", 1700000000, "0f8fad5b-d9cb-469f-a165-70867728950e");
  ASSERT_TRUE(proof);
  // Ed25519 signing is deterministic, so this seed and message must always give exactly this
  // proof.
  EXPECT_EQ(*proof,
            "hK6UjVcMt4vcgz1qtYknALj6s096FYk2BEdU1YF3UDhmJupouVk25z3u9jpcODOwWLOkMb-"
            "WXM19uXsMKX6wBg");
}

TEST(AuthVerificationURL, SetsCodeAndSortsQuery) {
  // Each row holds the input URI, the code and the wanted URL. The rows require these results:
  // query keys sorted, every existing code parameter replaced by one, spaces written as '+', and
  // the fragment kept after the query. An empty code, an empty URI or a bad percent escape returns
  // the input unchanged.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://x.test/device?b=2&a=1", "XY", "https://x.test/device?a=1&b=2&code=XY"},
      {"https://x.test/d?code=OLD&z=1&code=OLD2", "NEW", "https://x.test/d?code=NEW&z=1"},
      {"https://x.test/d?q=a%20b", "C D", "https://x.test/d?code=C+D&q=a+b"},
      {"https://x.test/d#frag", "XY", "https://x.test/d?code=XY#frag"},
      {"https://x.test/d?b=2&a=1", "", "https://x.test/d?b=2&a=1"},
      {"", "XY", ""},
      {"http://x.test/%zz?b=1", "XY", "http://x.test/%zz?b=1"},
  };
  for (const auto& [uri, code, want] : cases) {
    EXPECT_EQ(BuildVerificationURL(uri, code), want) << uri << " + " << code;
  }
}

class LoginTest : public ::testing::Test {
 protected:
  // Answers the device-code request with `data` and the n-th poll with
  // answers[n] (the last one repeating).
  void Serve(const std::string& data, std::vector<std::string> answers) {
    server_.On("POST", "/api/v1/cli/device/code",
               Reply{200, R"({"status":{"code":200},"data":)" + data + "}"});
    // The counter lives in a shared_ptr because the lambda captures by value and is not mutable.
    // std::min stops it at the last index, so with three answers the fifth poll gets answers[2].
    auto count = std::make_shared<std::size_t>(0);
    server_.On("POST", "/api/v1/cli/token", [answers, count](const RecordedRequest&) {
      const std::size_t n = std::min((*count)++, answers.size() - 1);
      return Reply{200, answers[n], "application/json"};
    });
  }

  // The opener records every URL it is given; when opener_works is false it fails the way a
  // missing xdg-open would.
  Result<LoginResult> Run(bool opener_works = true) {
    return Login(
        Client(testing::TestSession(), base_url_, ""),
        [&](const std::string& url) -> Status {
          opened_.push_back(url);
          if (!opener_works) return Fail("exec: xdg-open: not found");
          return {};
        },
        out_, clock_);
  }

  std::vector<RecordedRequest> Requests(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& r : server_.Requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

  FakeServer server_;
  // Built from server_, which must stay declared above it so it is constructed first.
  // DeviceCodeFailuresAreWrapped points it at a dead address.
  std::string base_url_ = server_.URL();
  FakeClock clock_;
  std::ostringstream out_;
  std::vector<std::string> opened_;
};

// Builds a poll reply with the given status and access token; the refresh token "R" and API key
// "K" are fixed.
std::string token(const std::string& status, const std::string& access = "") {
  return R"({"status":{"code":200},"data":{"status":")" + status + R"(","access_token":")" +
         access + R"(","refresh_token":"R","api_key":"K"}})";
}

TEST_F(LoginTest, WholeFlowPrintsOpensAndPollsWithFreshVerifiableProofs) {
  // Login succeeds only on the fifth answer. The earlier four are pending, a non-JSON body, a 401
  // envelope and authorized with an empty access token, and each of them must lead to another poll
  // rather than an error.
  Serve(R"({"device_code":"DEV","user_code":"XY","verification_uri":"https://x.test/act?b=2&a=1",)"
        R"("expires_in":600,"interval":2})",
        {token("pending"), "<html>oops</html>", R"({"status":{"code":401}})",
         token("authorized", ""), token("authorized", "ACCESS")});
  auto result = Run();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->access_token, "ACCESS");
  EXPECT_EQ(result->refresh_token, "R");
  EXPECT_EQ(result->api_key, "K");
  EXPECT_EQ(out_.str(),
            "\nURL:  https://x.test/act?a=1&b=2&code=XY\nCode: XY\n\n"
            "Opened your browser automatically. If the page does not load, visit the URL above "
            "manually.\nWaiting for authorization...\n");
  EXPECT_EQ(opened_, std::vector<std::string>{"https://x.test/act?a=1&b=2&code=XY"});
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::nanoseconds>(5, milliseconds(2000)));

  const auto device = Requests("/api/v1/cli/device/code");
  ASSERT_EQ(device.size(), 1u);
  const Json sent = Json::parse(device[0].body);
  EXPECT_EQ(sent["client_id"], "lumora-cli");
  const std::string public_key = sent["client_public_key"];
  // The device-code request is sent without an Authorization header.
  EXPECT_EQ(device[0].Header("Authorization"), "");

  const auto polls = Requests("/api/v1/cli/token");
  ASSERT_EQ(polls.size(), 5u);
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < polls.size(); ++i) {
    SCOPED_TRACE(i);
    const Json body = Json::parse(polls[i].body);
    EXPECT_EQ(body["device_code"], "DEV");
    // Each poll comes one interval after the previous (the first after one, too).
    const std::string timestamp = body["timestamp"];
    // With interval 2, poll i carries the clock start plus 2*(i+1): the first +2, the fifth +10.
    EXPECT_EQ(timestamp, std::to_string(FakeClock::kUnixStart + 2 * (i + 1)));
    const std::string nonce = body["nonce"];
    // 36 is the length of a hyphenated UUID in text form.
    EXPECT_EQ(nonce.size(), 36u);
    nonces.insert(nonce);
    expectProofOver(public_key, body["proof"], "DEV:" + timestamp + ":" + nonce);
  }
  // The set has as many members as there were polls only if no nonce repeated.
  EXPECT_EQ(nonces.size(), polls.size());
}

struct LoopCase {
  const char* name;
  std::string device;  // expires_in and interval members
  std::vector<std::string> answers;
  std::string error;  // empty: the login returns the token "T"
  // Sleeps in seconds; its length is also the number of polls expected.
  std::vector<int> sleeps_s;
};

// Read together, the cases say a poll begins whenever the time slept is still under expires_in,
// even if its sleep carries past it. With expires_in 4 and no interval there is one 5 s sleep,
// then one poll, then a timeout. Only "authorized" or an empty status ends the loop with a token,
// "expired" fails, and other statuses keep polling even when they carry a token.
TEST_F(LoginTest, DeadlineIntervalAndStatusRules) {
  const LoopCase cases[] = {
      {"no time at all: no poll",
       R"("expires_in":0,"interval":1)",
       {token("authorized", "T")},
       "authorization timed out",
       {}},
      {"negative expiry",
       R"("expires_in":-5,"interval":1)",
       {token("authorized", "T")},
       "authorization timed out",
       {}},
      {"interval 0 means 5 s",
       R"("expires_in":10,"interval":0)",
       {token("pending")},
       "authorization timed out",
       {5, 5}},
      {"negative interval means 5 s",
       R"("expires_in":6,"interval":-3)",
       {token("pending")},
       "authorization timed out",
       {5, 5}},
      {"absent interval means 5 s",
       R"("expires_in":4)",
       {token("pending")},
       "authorization timed out",
       {5}},
      {"interval 1",
       R"("expires_in":3,"interval":1)",
       {token("pending")},
       "authorization timed out",
       {1, 1, 1}},
      {"a poll after the deadline still counts",
       R"("expires_in":3,"interval":2)",
       {token("pending"), token("authorized", "T")},
       "",
       {2, 2}},
      {"expired",
       R"("expires_in":60,"interval":1)",
       {token("pending"), token("expired", "T")},
       "authorization code expired",
       {1, 1}},
      {"empty status with a token", R"("expires_in":60,"interval":1)", {token("", "T")}, "", {1}},
      {"other statuses keep polling",
       R"("expires_in":3,"interval":1)",
       {token("denied", "T"), token("slow_down", "T"), token("pending", "T")},
       "authorization timed out",
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recorded requests and the clock are reset so each case counts only its own polls and sleeps.
    server_.ClearRequests();
    clock_ = FakeClock{};
    Serve(R"({"device_code":"D","user_code":"U","verification_uri":"https://x.test/a",)" +
              c.device + "}",
          c.answers);
    auto result = Run();
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().text();
      EXPECT_EQ(result->access_token, "T");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text(), c.error);
      // Every failure carries facts naming login as its subject.
      ASSERT_NE(result.error().facts(), nullptr);
      EXPECT_EQ(result.error().facts()->subject, Facts::Subject::kLogin);
    }
    std::vector<std::chrono::nanoseconds> want;
    for (int s : c.sleeps_s) want.push_back(std::chrono::seconds(s));
    EXPECT_EQ(clock_.sleeps, want);
    EXPECT_EQ(Requests("/api/v1/cli/token").size(), c.sleeps_s.size());
  }
}

TEST_F(LoginTest, BrowserFailureOnlyChangesTheLine) {
  // With an empty user code the URL is printed unsorted, as in BuildVerificationURL's empty-code
  // row.
  Serve(R"({"device_code":"D","user_code":"","verification_uri":"https://x.test/a?z=1&y=2",)"
        R"("expires_in":5,"interval":1})",
        {token("authorized", "T")});
  auto result = Run(false);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(out_.str(),
            "\nURL:  https://x.test/a?z=1&y=2\nCode: \n\n"
            "(Could not open browser automatically. Please visit the URL above.)\n"
            "Waiting for authorization...\n");
}

TEST_F(LoginTest, DeviceCodeFailuresAreWrapped) {
  // The HTTP status is 200, but the 403 in the envelope is a refusal. It fails before anything is
  // printed or opened.
  server_.On("POST", "/api/v1/cli/device/code", Reply{200, R"({"status":{"code":403}})"});
  auto rejected = Run();
  ASSERT_FALSE(rejected);
  // The command presents the refusal inside the login's own words.
  const Error shown = clierrors::Present(rejected.error());
  EXPECT_EQ(shown.text(),
            "failed to connect to Lumora: invalid token\n  Hint: Run: lumora auth login");
  ASSERT_NE(shown.cause(), nullptr);
  EXPECT_TRUE(shown.cause()->IsCLIError());
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(opened_.empty());

  std::string dead_url;
  {
    // The server is destroyed as the block ends, leaving a URL that nothing answers on, so the
    // request fails as a network error.
    FakeServer gone;
    dead_url = gone.URL();
  }
  base_url_ = dead_url;
  auto unreachable = Run();
  ASSERT_FALSE(unreachable);
  const std::string text = clierrors::Present(unreachable.error()).text();
  EXPECT_TRUE(text.starts_with("failed to connect to Lumora: network error: Post \"" + dead_url +
                               "/api/v1/cli/device/code\": "))
      << text;
  EXPECT_TRUE(text.ends_with(
      "\n  Hint: Check your network connection and that the Lumora API is reachable"))
      << text;
}

// Waits up to two seconds for a file to hold a complete line.
std::string awaitLine(const std::filesystem::path& path) {
  // Tries 200 times, 10 ms apart; a partial line is returned afterwards, so the comparison shows
  // what was written.
  for (int i = 0; i < 200; ++i) {
    const std::string text = testing::ReadFile(path);
    if (text.ends_with("\n")) return text;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return testing::ReadFile(path);
}

TEST(AuthBrowser, OpensOnlyHttpAndHttpsThroughXdgOpen) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto record = dir.path() / "opened";
  // The script appends its argument count and first argument, joined by '|', so a count of 1 shows
  // the URL came as one argument.
  testing::WriteFile(bin / "xdg-open",
                     "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + record.string() + "'\n");
  chmod((bin / "xdg-open").c_str(), 0755);
  EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");

  // Other schemes, a scheme-relative URL, an empty string and the option-like "-h" are all refused
  // with the URL quoted.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "myapp://open?x=1",
                          "//x.test/relative", "", "-h"}) {
    const auto status = OpenBrowser("", url);
    ASSERT_FALSE(status) << url;
    EXPECT_EQ(status.error().text(),
              std::string("refusing to open ") + format::Quote(url) + ": not an http or https URL");
  }
  // An upper-case scheme is accepted.
  ASSERT_TRUE(OpenBrowser("", "HTTPS://x.test/a?b=1&c=2"));
  EXPECT_EQ(awaitLine(record), "1|HTTPS://x.test/a?b=1&c=2\n");
  // The record file is removed so the next awaitLine sees only the next call's line.
  std::filesystem::remove(record);
  // Shell metacharacters reach the script as one unchanged argument, so no shell expanded them.
  ASSERT_TRUE(OpenBrowser("", "http://x.test/$(id)?a=`id`;b"));
  EXPECT_EQ(awaitLine(record), "1|http://x.test/$(id)?a=`id`;b\n");
}

TEST(AuthBrowser, TheNamedBrowserGetsTheURLAndOneThatCannotStartFallsBack) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  const auto record = dir.path() / "opened";
  for (const char* name : {"browser", "xdg-open"}) {
    testing::WriteFile(bin / name, std::string("#!/bin/sh\nprintf '%s|%s\\n' ") + name +
                                       " \"$1\" >> '" + record.string() + "'\n");
    chmod((bin / name).c_str(), 0755);
  }
  EnvGuard path("PATH", bin.string() + ":/usr/bin:/bin");

  ASSERT_TRUE(OpenBrowser((bin / "browser").string(), "https://x.test/a"));
  EXPECT_EQ(awaitLine(record), "browser|https://x.test/a\n");
  std::filesystem::remove(record);
  // A browser path that does not exist still succeeds, through xdg-open found on PATH.
  ASSERT_TRUE(OpenBrowser((dir.path() / "missing").string(), "https://x.test/b"));
  EXPECT_EQ(awaitLine(record), "xdg-open|https://x.test/b\n");
}

TEST(AuthBrowser, MissingXdgOpenIsAnError) {
  TempDir empty;
  // PATH holds only an empty directory, so no xdg-open can be found.
  EnvGuard path("PATH", empty.str());
  EXPECT_FALSE(OpenBrowser("", "https://x.test/a"));
}

}  // namespace
}  // namespace lumora::auth

/*
 * End-to-end tests of the auth commands, each running the command in a sandbox: the home holds the
 * credential file, a fake HTTP server plays the account API, and a fake xdg-open first on PATH
 * appends every URL it gets to a file. Helpers wrap replies in the service's envelope, serve the
 * /me and device-login endpoints, check the signed proof each poll carries, and wait for files
 * that a detached browser writes. Each test compares stdout, stderr and exit status exactly, then
 * reads back the credential file and the server's recorded requests to prove what was changed,
 * kept or sent.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "platform/crypto.hpp"
#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

using Json = nlohmann::json;

// The usage text that follows an error from `auth login` on stderr; the error tests append it to
// the expected output, so a change to the command's flags must be mirrored here.
const char kLoginUsage[] =
    "Usage:\n"
    "  lumora auth login [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for login\n"
    "\n"
    "Global Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n"
    "\n";

// The same usage text for `auth set-key`, whose usage line names the one positional key.
const char kSetKeyUsage[] =
    "Usage:\n"
    "  lumora auth set-key <api-key> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for set-key\n"
    "\n"
    "Global Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n"
    "\n";

// The same usage text for `auth logout`.
const char kLogoutUsage[] =
    "Usage:\n"
    "  lumora auth logout [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for logout\n"
    "\n"
    "Global Flags:\n"
    "      --dry-run   Print what would be executed without making any changes\n"
    "\n";

// Concatenates `text` `times` times, reserving the full size first so the half-megabyte inputs
// below take one allocation; with `times` 0 the result is empty. For example repeat("{a: ", 3)
// gives "{a: {a: {a: ".
std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Wraps `data` in the service's success envelope; envelope("1") gives
// {"status":{"code":200,"message":"ok"},"data":1}.
std::string envelope(const std::string& data) {
  return R"({"status":{"code":200,"message":"ok"},"data":)" + data + "}";
}

// The account API as the commands see it: /me knows the tokens in `users`
// (token -> user JSON) and answers 401 for any other.
void serveMe(FakeServer& server, std::map<std::string, std::string> users) {
  server.On("GET", "/api/v1/auth/me", [users](const RecordedRequest& request) {
    const std::string auth = request.Header("Authorization");
    for (const auto& [token, user] : users) {
      // The header must equal "Bearer " plus the token exactly; the matching user JSON goes under
      // data.user.
      if (auth == "Bearer " + token) return Reply{200, envelope(R"({"user":)" + user + "}")};
    }
    // The refusal sits in the envelope, not the HTTP status: HTTP 200 with status code 401, which
    // the commands must still read as a rejected token.
    return Reply{200, R"({"status":{"code":401,"message":"expired"}})"};
  });
}

// A sandbox with the file store, the fake server as account API and a fake
// xdg-open first on PATH that records the URL it is given.
class AuthCommand : public ::testing::Test {
 protected:
  AuthCommand() {
    // Credentials then go to the file store that configFile() names, which is what the tests read
    // back.
    env_.vars["LUMORA_NO_KEYCHAIN"] = "1";
    env_.vars["LUMORA_BASE_URL"] = server_.URL();
    const auto bin = tools_.path() / "bin";
    // The fake opener appends its first argument and a newline to opened(), so a test learns
    // whether it ran and with which URL; awaitFile waits for that trailing newline.
    WriteFile(bin / "xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened().string() + "'\n");
    chmod((bin / "xdg-open").c_str(), 0755);
    // The fake bin comes first so its xdg-open and browsers are found before any installed ones;
    // /usr/bin and /bin stay for the tools the scripts call.
    env_.vars["PATH"] = bin.string() + ":/usr/bin:/bin";
  }

  std::filesystem::path configFile() const { return env_.home() / ".config/lumora/config.yml"; }
  std::filesystem::path opened() const { return tools_.path() / "opened"; }

  void storeCredentials(const std::string& yaml) { WriteFile(configFile(), yaml); }

  // The requests the server recorded for one path, in arrival order, e.g. the two /me calls of a
  // full login.
  std::vector<RecordedRequest> requests(const std::string& path) const {
    std::vector<RecordedRequest> found;
    for (auto& r : server_.Requests()) {
      if (r.path == path) found.push_back(r);
    }
    return found;
  }

  // The device-code endpoint, and the token endpoint answering the n-th poll
  // with answers[n] (the last one repeating).
  void serveLogin(const std::string& verification_uri, std::vector<std::string> answers) {
    // The device-code answer: device code DEV-1, user code WXYZ and the given verification URI, to
    // which the command adds code=WXYZ before any query already there.
    server_.On("POST", "/api/v1/cli/device/code",
               Reply{200, envelope(R"({"device_code":"DEV-1","user_code":"WXYZ",)"
                                   R"("verification_uri":")" +
                                   verification_uri + R"(","expires_in":30,"interval":1})")});
    // The counter lives in a shared_ptr because the handler is stored by the server and outlives
    // this call, and every copy of the lambda must count the same polls.
    auto count = std::make_shared<std::size_t>(0);
    server_.On("POST", "/api/v1/cli/token", [answers, count](const RecordedRequest&) {
      // With answers {pending, authorized} the first poll gets pending, the second authorized, and
      // any later poll authorized again; `answers` must hold at least one reply.
      return Reply{200, answers[std::min((*count)++, answers.size() - 1)]};
    });
  }

  FakeServer server_;
  // Holds the fake bin directory and the files the fake openers and browsers write.
  TempDir tools_;
  CommandEnv env_;
};

// A token endpoint reply with the given status and access token; the refresh token REFRESH-1 and
// API key KEY-1 are fixed, which is why a successful login stores exactly those values.
std::string tokenAnswer(const std::string& status, const std::string& access = "") {
  return envelope(R"({"status":")" + status + R"(","access_token":")" + access +
                  R"(","refresh_token":"REFRESH-1","api_key":"KEY-1"})");
}

// True when `proof` is an Ed25519 signature, under the base64url key the command sent with its
// device-code request, over the SHA-256 digest of `text`; any decode or setup failure reads as not
// verified.
bool proofVerifies(const std::string& public_key, const std::string& proof,
                   const std::string& text) {
  auto pub = crypto::DecodeBase64URL(public_key);
  auto sig = crypto::DecodeBase64URL(proof);
  if (!pub || !sig) return false;
  // The unique_ptrs free the OpenSSL key and context on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(pub->data()), pub->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest algorithm, so the digest argument is null and the message is
  // verified as given.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // The message that was signed is the 32-byte digest of the text, not the text itself, so the
  // same digest is rebuilt here.
  const std::string digest = *crypto::SHA256(text);
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()),
                          sig->size(), reinterpret_cast<const unsigned char*>(digest.data()),
                          digest.size()) == 1;
}

// Polls up to 300 times at 10 ms, about three seconds, until the file ends in a newline, since the
// browser runs detached and may write after the command has exited; returns whatever is there
// then, possibly empty.
std::string awaitFile(const std::filesystem::path& path) {
  for (int i = 0; i < 300 && !ReadFile(path).ends_with("\n"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ReadFile(path);
}

TEST_F(AuthCommand, LoginEndToEndReplacesRejectedCredentials) {
  // /me knows only ACCESS-1, so the stored OLD token is rejected and the command must run the
  // device flow instead of reporting an existing login.
  storeCredentials("auth_token: OLD\nrefresh_token: OLD-R\napi_key: OLD-K\n");
  serveMe(server_, {{"ACCESS-1", R"({"email":"ada@example.test","account":"ada"})"}});
  serveLogin("https://app.example.test/device?lang=en",
             {tokenAnswer("pending"), tokenAnswer("authorized", "ACCESS-1")});

  // Surplus positional words do not make the login fail.
  const auto result = env_.Run({"auth", "login", "extra", "words"});
  // The command inserts code=WXYZ ahead of the URI's own lang=en query.
  const std::string url = "https://app.example.test/device?code=WXYZ&lang=en";
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "\nURL:  " + url +
                            "\nCode: WXYZ\n\n"
                            "Opened your browser automatically. If the page does not load, visit "
                            "the URL above manually.\n"
                            "Waiting for authorization...\n"
                            "\nLogged in as ada@example.test\n");
  EXPECT_EQ(result.exit_status, 0);
  // The opener ran once, with exactly the shown URL.
  EXPECT_EQ(awaitFile(opened()), url + "\n");
  // All three stored values are replaced by those of the token reply; none of the old ones
  // survive.
  EXPECT_EQ(ReadFile(configFile()),
            "auth_token: ACCESS-1\nrefresh_token: REFRESH-1\napi_key: KEY-1\n");

  // The old token was checked first, then the new one after the login.
  const auto me = requests("/api/v1/auth/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[0].Header("Authorization"), "Bearer OLD");
  EXPECT_EQ(me[1].Header("Authorization"), "Bearer ACCESS-1");

  const auto device = requests("/api/v1/cli/device/code");
  ASSERT_EQ(device.size(), 1u);
  // The device-code request carries no Authorization header, so the rejected token is not sent
  // again.
  EXPECT_FALSE(device[0].HasHeader("Authorization"));
  const std::string public_key = Json::parse(device[0].body)["client_public_key"];
  const auto polls = requests("/api/v1/cli/token");
  ASSERT_EQ(polls.size(), 2u);
  for (const auto& poll : polls) {
    const Json body = Json::parse(poll.body);
    EXPECT_EQ(body["device_code"], "DEV-1");
    // Every poll signs "device_code:timestamp:nonce" with the key announced in the device-code
    // request.
    EXPECT_TRUE(proofVerifies(
        public_key, body["proof"],
        "DEV-1:" + body["timestamp"].get<std::string>() + ":" + body["nonce"].get<std::string>()))
        << poll.body;
  }
  // Each poll uses a fresh nonce.
  EXPECT_NE(Json::parse(polls[0].body)["nonce"], Json::parse(polls[1].body)["nonce"]);
}

TEST_F(AuthCommand, LoginNeverHandsANonWebURLToTheOpenerAndReportsExpiry) {
  // A file: URI is still printed for the user but never handed to the opener; the only poll
  // answers expired, so nothing is stored.
  serveLogin("file:///etc/passwd", {tokenAnswer("expired")});
  const auto result = env_.Run({"auth", "login"});
  EXPECT_EQ(result.out,
            "\nURL:  file:///etc/passwd?code=WXYZ\nCode: WXYZ\n\n"
            "(Could not open browser automatically. Please visit the URL above.)\n"
            "Waiting for authorization...\n");
  EXPECT_EQ(result.err, std::string("Error: authorization code expired\n"
                                    "  Hint: Run: lumora auth login\n") +
                            kLoginUsage);
  EXPECT_EQ(result.exit_status, 1);
  // opened() exists only once xdg-open has run.
  EXPECT_FALSE(std::filesystem::exists(opened()));
  EXPECT_FALSE(std::filesystem::exists(configFile()));
}

TEST_F(AuthCommand, LoginFailsWhenTheNewTokenIsRejected) {
  storeCredentials("api_key: KEEP\n");
  // No user is known, so even the token the login just returned is refused after the flow.
  serveMe(server_, {});
  serveLogin("https://app.example.test/d", {tokenAnswer("authorized", "BAD")});
  const auto result = env_.Run({"auth", "login"});
  EXPECT_EQ(result.err, std::string("Error: token verification failed: session expired\n"
                                    "  Hint: Run: lumora auth login\n"
                                    "  Hint: Run: lumora auth login\n") +
                            kLoginUsage);
  EXPECT_EQ(result.exit_status, 1);
  // The stored key stays as it was when the new token fails verification.
  EXPECT_EQ(ReadFile(configFile()), "api_key: KEEP\n");
}

TEST_F(AuthCommand, LoginReportsAStoreThatCannotBeWritten) {
  // A plain file where the ~/.config directory should be makes creating the store's directory
  // fail.
  WriteFile(env_.home() / ".config", "not a directory");
  serveMe(server_, {{"ACCESS-1", R"({"email":"ada@example.test"})"}});
  // An empty status with an access token is enough for the login to reach the save step here.
  serveLogin("https://app.example.test/d", {tokenAnswer("", "ACCESS-1")});
  const auto result = env_.Run({"auth", "login"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: failed to save config: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n  Hint: Check write permissions for ~/.config/lumora/\n" +
                                   std::string(kLoginUsage)))
      << result.err;
}

TEST_F(AuthCommand, LoginWithAValidStoredTokenStartsNoLogin) {
  // The line names the email even when it is empty.
  for (const auto& [user, line] : std::vector<std::pair<std::string, std::string>>{
           {R"({"email":"ada@example.test","account":"ada"})", "ada@example.test"},
           {R"({"email":"","account":"ada"})", ""}}) {
    // Clearing between passes lets each pass count only its own device-code requests.
    server_.ClearRequests();
    storeCredentials("auth_token: GOOD\n");
    serveMe(server_, {{"GOOD", user}});
    const auto result = env_.Run({"auth", "login"});
    EXPECT_EQ(result.out,
              "Already logged in as " + line + ". Run lumora auth logout to switch accounts.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(requests("/api/v1/cli/device/code").size(), 0u);
  }
}

TEST_F(AuthCommand, StatusBranches) {
  serveMe(server_, {{"FULL", R"({"email":"ada@example.test","account":"ada","name":"Ada L"})"},
                    {"NOMAIL", R"({"account":"ada"})"}});
  const std::string login_hint = "  Hint: Run: lumora auth login\n";
  // Each case is a name, the stored YAML (empty: no file) and the expected stdout.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"nothing stored", "", "Not logged in.\n" + login_hint},
      {"only an API key", "api_key: K\n", "Not logged in.\n" + login_hint},
      {"rejected token", "auth_token: STALE\n", "Token expired or invalid.\n" + login_hint},
      {"valid token", "auth_token: FULL\n", "Logged in as ada@example.test\nName: Ada L\n"},
      {"no email, no name", "auth_token: NOMAIL\n", "Logged in as ada\n"},
  };
  for (const auto& [name, stored, want] : cases) {
    SCOPED_TRACE(name);
    // Removing the file first keeps each case from seeing the one before it.
    std::filesystem::remove(configFile());
    if (!stored.empty()) storeCredentials(stored);
    // --dry-run does not change what status prints.
    const auto result = env_.Run({"auth", "status", "--dry-run"});
    EXPECT_EQ(result.out, want);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
  }
}

TEST_F(AuthCommand, StatusTellsARefusedTokenFromAFailingService) {
  const std::string expired = "Token expired or invalid.\n  Hint: Run: lumora auth login\n";
  FakeServer account;
  // HTTP 401 and envelope codes 401 and 403 each count as an expired token with exit 0; any other
  // token gets envelope code 500, an error carrying the service's message.
  account.On("GET", "/api/v1/auth/me", [&](const RecordedRequest& request) {
    const std::string token = request.Header("Authorization");
    if (token == "Bearer HTTP401") return Reply{401, "<html>Unauthorized</html>", "text/html"};
    if (token == "Bearer ENV401") return Reply{200, R"({"status":{"code":401}})"};
    if (token == "Bearer ENV403") return Reply{200, R"({"status":{"code":403}})"};
    return Reply{200, R"({"status":{"code":500,"message":"db down"}})"};
  });
  std::string dead_url;
  {
    // The server is destroyed at the end of this block, so dead_url names an address where nothing
    // answers.
    FakeServer gone;
    dead_url = gone.URL();
  }
  struct Case {
    std::string token, base_url, out, err_start;
    int exit_status;
  } const cases[] = {
      {"HTTP401", account.URL(), expired, "", 0},
      {"ENV401", account.URL(), expired, "", 0},
      {"ENV403", account.URL(), expired, "", 0},
      {"BROKEN", account.URL(), "", "Error: db down\n", 1},
      {"ANY", dead_url, "", "Error: network error: Get \"" + dead_url + "/api/v1/auth/me\": ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    env_.vars["LUMORA_BASE_URL"] = c.base_url;
    storeCredentials("auth_token: " + c.token + "\n");
    const auto result = env_.Run({"auth", "status"});
    EXPECT_EQ(result.out, c.out);
    // Where no error is expected stderr must be empty; the prefix check below then holds for the
    // empty prefix.
    if (c.err_start.empty()) {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(result.err.starts_with(c.err_start)) << result.err;
    EXPECT_EQ(result.exit_status, c.exit_status);
  }
}

TEST_F(AuthCommand, ManagedRuntimeLeavesStoredCredentialsAlone) {
  const std::string stored = "auth_token: A\nrefresh_token: R\napi_key: K\n";
  struct Case {
    std::map<std::string, std::string> vars;
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string set_key_error =
      "Error: credentials are managed by the runtime\n"
      "  Hint: Unset VASKIR_EXEC_TOKEN to manage credentials locally with lumora auth login or "
      "auth set-key\n" +
      std::string(kSetKeyUsage);
  // The runtime shown comes from LUMORA_RUNTIME, trimmed and lower-cased (" Claw " shows as claw);
  // VASKIR_EXEC_TOKEN is named as the source over VASKIR_TOKEN, and a token padded with spaces
  // still counts.
  const std::vector<Case> cases = {
      {{{"VASKIR_EXEC_TOKEN", "exec-tok"}},
       {"auth", "login"},
       "Authentication is managed by the vaskir runtime. Interactive login skipped.\n",
       ""},
      {{{"VASKIR_EXEC_TOKEN", "exec-tok"}},
       {"auth", "logout"},
       "Authentication is managed by the vaskir runtime. No local credentials were removed.\n",
       ""},
      {{{"VASKIR_EXEC_TOKEN", "exec-tok"}}, {"auth", "set-key", "NEW"}, "", set_key_error},
      {{{"VASKIR_TOKEN", "  tok  "}},
       {"auth", "status"},
       "Authenticated via managed runtime: vaskir\nCredential source: VASKIR_TOKEN\n"
       "Interactive login is disabled in this environment.\n",
       ""},
      {{{"VASKIR_EXEC_TOKEN", "exec-tok"}, {"VASKIR_TOKEN", "other"}, {"LUMORA_RUNTIME", " Claw "}},
       {"auth", "status"},
       "Authenticated via managed runtime: claw\nCredential source: VASKIR_EXEC_TOKEN\n"
       "Interactive login is disabled in this environment.\n",
       ""},
      {{{"VASKIR_TOKEN", "tok"}, {"LUMORA_RUNTIME", "Claw"}},
       {"auth", "login"},
       "Authentication is managed by the claw runtime. Interactive login skipped.\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.out);
    storeCredentials(stored);
    // The environment is restored after each run so the next case starts from the fixture's
    // variables alone.
    const auto plain_vars = env_.vars;
    for (const auto& [k, v] : c.vars) env_.vars[k] = v;
    const auto result = env_.Run(c.args);
    env_.vars = plain_vars;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.exit_status, c.err.empty() ? 0 : 1);
    // Whatever the command did, the stored credentials are untouched.
    EXPECT_EQ(ReadFile(configFile()), stored);
  }
  // No case contacts the account service.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AuthCommand, LogoutRemovesTheStoredCredentials) {
  storeCredentials("auth_token: A\napi_key: K\n");
  // Logging out when the file is already gone still succeeds with the same output.
  for (int i = 0; i < 2; ++i) {  // the second time there is no file left
    const auto result = env_.Run({"auth", "logout"});
    EXPECT_EQ(result.out, "Logged out.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(configFile()));
  }
  EXPECT_TRUE(server_.Requests().empty());

  // A path that cannot be removed as a file.
  WriteFile(configFile() / "blocker", "x");
  // configFile() is now a non-empty directory, which removing it as a file cannot do, so logout
  // must fail with its hint.
  const auto result = env_.Run({"auth", "logout"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: failed to clear credentials: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n  Hint: Try deleting ~/.config/lumora/config.yml manually\n" +
                                   std::string(kLogoutUsage)))
      << result.err;
}

TEST_F(AuthCommand, SetKeyReplacesOnlyTheAPIKey) {
  storeCredentials("auth_token: A\nrefresh_token: R\napi_key: OLD\n");
  // The spaces of the argument are kept, so the YAML writer quotes the value; the token and
  // refresh token stay in place.
  auto result = env_.Run({"auth", "set-key", " new key "});
  EXPECT_EQ(result.out, "API key updated.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(ReadFile(configFile()), "auth_token: A\nrefresh_token: R\napi_key: \" new key \"\n");

  // An empty key is refused, and the file keeps the previous key.
  result = env_.Run({"auth", "set-key", ""});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Error: API key cannot be empty\n" + std::string(kSetKeyUsage));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(ReadFile(configFile()), "auth_token: A\nrefresh_token: R\napi_key: \" new key \"\n");
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AuthCommand, SetKeyRefusesAKeyThatIsNotUTF8) {
  storeCredentials("api_key: OLD\n");
  // Each key is a byte string the command must reject as invalid UTF-8, leaving the old key
  // stored.
  for (const std::string key : {"abc\xff", "\xc3", "a\xed\xa0\x80"}) {
    const auto result = env_.Run({"auth", "set-key", key});
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Error: API key is not valid UTF-8\n" + std::string(kSetKeyUsage));
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(ReadFile(configFile()), "api_key: OLD\n");
  }
}

// Loading reads a broken credential file as empty; a save must not then
// replace the text it could not read, nor a later document it would drop.
// Collections nested past 64 levels make the file unreadable at once, where
// the YAML library would take seconds.
TEST_F(AuthCommand, SaveKeepsACredentialFileItCannotRead) {
  struct Case {
    const char* what;
    std::string text;  // empty: `make` builds the file
    std::string warning;
  };
  // About 500 KB of nested sequences after a valid key line: 250000 opening brackets, then as many
  // closing ones.
  const std::string deep =
      "api_key: OLD-KEY-1\nx: " + std::string(250000, '[') + std::string(250000, ']') + "\n";
  // repeat builds 125000 nested mapping openings, about the same size as the sequence case, closed
  // by as many braces.
  const std::string deep_mappings =
      "api_key: OLD-KEY-1\nx: " + repeat("{a: ", 125000) + std::string(125000, '}') + "\n";
  const Case cases[] = {
      {"parse error", "auth_token: A\nrefresh_token: [R\n", "could not be read (invalid YAML: "},
      {"read error", "", "could not be read (read " + configFile().string() + ": is a directory)"},
      {"a broken later document", "api_key: OLD-KEY-1\n---\nbroken: [\n",
       "could not be read (invalid YAML: line 4, column 1: "},
      {"a second document", "api_key: OLD-KEY-1\n---\nnotes: mine\n",
       "holds more than one YAML document"},
      {"500 KB of nested sequences", deep,
       "could not be read (invalid YAML: line 2, column 67: collections nested deeper than 64 "
       "levels)"},
      {"nested mappings", deep_mappings,
       "could not be read (invalid YAML: line 2, column 256: collections nested deeper than 64 "
       "levels)"},
  };
  for (const auto& c : cases) {
    // remove_all clears both a file and the directory of the read-error case.
    std::filesystem::remove_all(configFile().parent_path());
    if (c.text.empty()) {
      // A directory opens but cannot be read, even by root.
      std::filesystem::create_directories(configFile());
      WriteFile(configFile() / "inside", "kept");
    } else {
      storeCredentials(c.text);
    }
    // Loading alone stays silent, and is quick.
    const auto started = std::chrono::steady_clock::now();
    // Loading each unreadable file counts as having no credentials, without a warning and within
    // three seconds.
    auto status = env_.Run({"auth", "status"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.what;
    EXPECT_EQ(status.out, "Not logged in.\n  Hint: Run: lumora auth login\n") << c.what;
    EXPECT_EQ(status.err, "") << c.what;

    // set-key on top of each unreadable file succeeds, but warns and moves the old file aside
    // instead of overwriting it.
    const auto result = env_.Run({"auth", "set-key", "NEW"});
    EXPECT_EQ(result.exit_status, 0) << c.what << result.err;
    EXPECT_EQ(result.out, "API key updated.\n") << c.what;
    const std::string prefix =
        "warning: credential file " + configFile().string() + " " + c.warning;
    EXPECT_TRUE(result.err.starts_with(prefix)) << c.what << result.err;
    const std::string kept_as = "; it was kept as ";
    const auto at = result.err.find(kept_as);
    ASSERT_NE(at, std::string::npos) << c.what << result.err;
    ASSERT_TRUE(result.err.ends_with("\n")) << c.what;
    // The backup path is the text between "; it was kept as " and the final newline.
    const std::filesystem::path backup =
        result.err.substr(at + kept_as.size(), result.err.size() - 1 - at - kept_as.size());
    // The backup sits next to config.yml and is named config.yml.bak- plus a suffix.
    EXPECT_TRUE(backup.filename().string().starts_with("config.yml.bak-")) << backup;
    EXPECT_EQ(backup.parent_path(), configFile().parent_path()) << c.what;
    if (c.text.empty()) {
      // In the read-error case the whole directory was moved, its content intact.
      EXPECT_EQ(ReadFile(backup / "inside"), "kept") << c.what;
    } else {
      EXPECT_EQ(ReadFile(backup), c.text) << c.what;
      struct stat st {};
      ASSERT_EQ(::stat(backup.c_str(), &st), 0);
      // A file backup is readable and writable by the owner only, as it may hold credentials.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    }
    // The new store holds only the new key; nothing from the unreadable file is carried over.
    EXPECT_EQ(ReadFile(configFile()), "api_key: NEW\n") << c.what;
  }
  // A file of a valid second document still lends its first document's key.
  storeCredentials("api_key: OLD-KEY-1\n---\nnotes: mine\n");
  // A second valid document does not stop the first document's key from being read.
  EXPECT_EQ(env_.Run({"auth", "token"}).out, "OLD-KEY-1\n");
  // The deep file answers `auth token` at once, as a file without a key.
  storeCredentials(deep);
  const auto started = std::chrono::steady_clock::now();
  const auto token = env_.Run({"auth", "token"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // The deep file gives "API key not set" within three seconds, as a file without a key would.
  EXPECT_TRUE(token.err.starts_with("Error: API key not set\n")) << token.err;
}

// --dry-run on the commands that write or delete credentials says what would
// happen and changes nothing: no file, no request, no browser.
TEST_F(AuthCommand, DryRunsChangeNoCredentials) {
  serveMe(server_, {{"ACCESS-1", R"({"email":"ada@example.test"})"}});
  serveLogin("https://app.example.test/d", {tokenAnswer("", "ACCESS-1")});
  const std::string file = configFile().string();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // --dry-run works before or after the subcommand; each case reports on stderr what would happen
  // and names the credential file.
  const Case cases[] = {
      {{"auth", "logout", "--dry-run"},
       "[dry-run] Would remove the credentials stored in " + file +
           "\n[dry-run] No changes made. Remove --dry-run to log out.\n"},
      {{"--dry-run", "auth", "set-key", "NEW"},
       "[dry-run] Would save the API key in " + file +
           "\n[dry-run] No changes made. Remove --dry-run to save it.\n"},
      {{"auth", "login", "--dry-run"},
       "[dry-run] Would log in with a device code in the browser and save the credentials in " +
           file + "\n[dry-run] No changes made. Remove --dry-run to log in.\n"},
  };
  for (const auto& c : cases) {
    storeCredentials("auth_token: A\napi_key: K\n");
    const auto result = env_.Run(c.args);
    EXPECT_EQ(result.exit_status, 0) << c.args[1] << result.err;
    EXPECT_EQ(result.out, "") << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
    // The stored credentials are unchanged after every dry run.
    EXPECT_EQ(ReadFile(configFile()), "auth_token: A\napi_key: K\n") << c.args[1];
  }
  EXPECT_TRUE(server_.Requests().empty());
  // No login request was sent and no browser was opened.
  EXPECT_FALSE(std::filesystem::exists(opened()));
  // A dry-run key is still checked.
  const auto empty = env_.Run({"auth", "set-key", "", "--dry-run"});
  // The key is validated before the dry-run report, so an empty key still fails.
  EXPECT_EQ(empty.exit_status, 1);
  EXPECT_EQ(empty.err, "Error: API key cannot be empty\n" + std::string(kSetKeyUsage));
}

TEST_F(AuthCommand, SetKeyReportsAStoreThatCannotBeWritten) {
  WriteFile(env_.home() / ".config", "not a directory");
  const auto result = env_.Run({"auth", "set-key", "K"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.err.starts_with("Error: failed to save config: ")) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n  Hint: Check write permissions for ~/.config/lumora/\n" +
                                   std::string(kSetKeyUsage)))
      << result.err;
}

}  // namespace
}  // namespace lumora::testing

namespace lumora::testing {
namespace {

TEST_F(AuthCommand, LoginOpensTheProgramNamedByBrowserInsteadOfXdgOpen) {
  const auto browser_log = tools_.path() / "browser-log";
  const auto browser = tools_.path() / "bin" / "my-browser";
  // The fake browser logs its argument count and first argument, so "1|URL" proves the URL arrived
  // as the only argument.
  WriteFile(browser,
            "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + browser_log.string() + "'\n");
  chmod(browser.c_str(), 0755);
  serveMe(server_, {{"ACCESS-1", R"({"email":"ada@example.test"})"}});
  const std::string url = "https://app.example.test/d?code=WXYZ&x=1";
  serveLogin("https://app.example.test/d?x=1", {tokenAnswer("", "ACCESS-1")});

  // By name on PATH and by path; the URL arrives as the one argument.
  for (const std::string& value : {std::string("my-browser"), browser.string()}) {
    std::filesystem::remove(browser_log);
    std::filesystem::remove(configFile());
    env_.vars["BROWSER"] = value;
    const auto result = env_.Run({"auth", "login"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // Found by name on PATH and by full path alike, the browser got the URL with code=WXYZ placed
    // before x=1.
    EXPECT_EQ(awaitFile(browser_log), "1|" + url + "\n") << value;
  }
  // xdg-open never ran while BROWSER named a program that could start.
  EXPECT_FALSE(std::filesystem::exists(opened()));

  // A value that names no program is not run through a shell; xdg-open takes over.
  std::filesystem::remove(configFile());
  // A value with a space names no program and is not split by a shell, so xdg-open gets the URL
  // and the fake browser is not run.
  env_.vars["BROWSER"] = "my-browser " + url;
  std::filesystem::remove(browser_log);
  const auto result = env_.Run({"auth", "login"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(awaitFile(opened()), url + "\n");
  EXPECT_FALSE(std::filesystem::exists(browser_log));
}

TEST_F(AuthCommand, TokenPrintsTheKeyInUse) {
  storeCredentials("auth_token: A\napi_key: STORED-KEY\n");
  auto result = env_.Run({"auth", "token"});
  EXPECT_EQ(result.out, "STORED-KEY\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.exit_status, 0);

  // A runtime token wins over the stored key and is printed trimmed.
  env_.vars["VASKIR_EXEC_TOKEN"] = " managed-key ";
  result = env_.Run({"auth", "token"});
  EXPECT_EQ(result.out, "managed-key\n");
  EXPECT_EQ(result.exit_status, 0);
  env_.vars.erase("VASKIR_EXEC_TOKEN");

  // With no api_key stored, the auth token alone is not printed and the command fails.
  storeCredentials("auth_token: A\n");
  result = env_.Run({"auth", "token"});
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Error: API key not set\n"
            "  Hint: Run: lumora auth login to obtain an API key, or inject VASKIR_EXEC_TOKEN in "
            "managed runtimes\n"
            "Usage:\n"
            "  lumora auth token [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for token\n"
            "\n"
            "Global Flags:\n"
            "      --dry-run   Print what would be executed without making any changes\n"
            "\n");
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(AuthCommand, SetKeyReadsAPipedKey) {
  storeCredentials("auth_token: A\nrefresh_token: R\napi_key: OLD\n");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string stored;  // empty: refused, the store unchanged
  };
  // A dash, or no argument at all, reads the key from standard input and trims it; input of only
  // white space, or none, is refused as empty.
  const std::vector<Case> cases = {
      {{"auth", "set-key", "-"}, "  sk-from-dash \n", "sk-from-dash"},
      {{"auth", "set-key"}, "sk-piped\n", "sk-piped"},
      {{"auth", "set-key"}, " \n\t\n", ""},
      {{"auth", "set-key", "-"}, "", ""},
  };
  // Tracks the last accepted key, since each refused case must leave the file as the last success
  // wrote it.
  std::string expected_file = "auth_token: A\nrefresh_token: R\napi_key: OLD\n";
  for (const auto& c : cases) {
    const auto result = env_.Run(c.args, c.input);
    if (c.stored.empty()) {
      EXPECT_EQ(result.err, "Error: API key cannot be empty\n" + std::string(kSetKeyUsage));
      EXPECT_EQ(result.exit_status, 1);
    } else {
      EXPECT_EQ(result.out, "API key updated.\n");
      EXPECT_EQ(result.exit_status, 0) << result.err;
      expected_file = "auth_token: A\nrefresh_token: R\napi_key: " + c.stored + "\n";
    }
    EXPECT_EQ(ReadFile(configFile()), expected_file) << c.input;
  }

  // Two arguments still fail as before; a huge input is refused, not stored.
  auto result = env_.Run({"auth", "set-key", "a", "b"});
  // Two positional arguments are still refused.
  EXPECT_EQ(result.err, "Error: accepts 1 arg(s), received 2\n" + std::string(kSetKeyUsage));
  EXPECT_EQ(result.exit_status, 1);
  // 100 KiB on standard input is refused as too long, and the file keeps its last key.
  result = env_.Run({"auth", "set-key", "-"}, std::string(100 * 1024, 'k'));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err,
            "Error: API key on standard input is too long\n" + std::string(kSetKeyUsage));
  EXPECT_EQ(ReadFile(configFile()), expected_file);
}

// A key that holds a control character could never be sent: it is refused
// from the command line and from standard input alike, the stored key stays,
// and the error does not repeat the key.
TEST_F(AuthCommand, SetKeyRefusesControlCharactersAndKeepsTheOldKey) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> in;
  } cases[] = {
      {{"auth", "set-key", "-"}, "K1\r\nX-Injected: yes\n"},
      {{"auth", "set-key"}, std::string("K1\0K2\n", 6)},
      {{"auth", "set-key", "-"}, "K1\x7f\n"},
      {{"auth", "set-key", "K1\tK2"}, std::nullopt},
      {{"auth", "set-key", "K1\xc2\x85K2"}, std::nullopt},
      {{"auth", "set-key", "K1\xc2\x9fK2"}, std::nullopt},
      {{"auth", "set-key",
        "K1\xc2\x9b"
        "2J"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    storeCredentials("auth_token: A\napi_key: GOOD\n");
    // Cases with input get it on standard input; the rest run with the key as an argument only.
    const auto result = c.in ? env_.Run(c.args, *c.in) : env_.Run(c.args);
    EXPECT_EQ(result.exit_status, 1) << c.args.back();
    EXPECT_EQ(result.out, "") << c.args.back();
    // The error names the rule but never echoes the key.
    EXPECT_EQ(result.err,
              "Error: API key cannot contain control characters\n" + std::string(kSetKeyUsage))
        << c.args.back();
    EXPECT_EQ(ReadFile(configFile()), "auth_token: A\napi_key: GOOD\n") << c.args.back();
  }
  // Surrounding white space read from standard input is still trimmed away.
  const auto trimmed = env_.Run({"auth", "set-key", "-"}, "\r\n NEW-KEY \r\n");
  // CR LF and spaces around a piped key are trimmed, not refused as control characters.
  EXPECT_EQ(trimmed.exit_status, 0) << trimmed.err;
  EXPECT_EQ(ReadFile(configFile()), "auth_token: A\napi_key: NEW-KEY\n");
}

// A key handed back by the store with a control character in it is reported
// as unusable and never sent; set-key replaces it.
TEST_F(AuthCommand, AStoredKeyWithAControlCharacterIsNeverSent) {
  // Generation requests go to the same server, so a key that was sent would show among its
  // recorded requests.
  env_.vars["LUMORA_GENERATION_URL"] = server_.URL();
  // The YAML escapes store a key holding CR LF followed by a header-like line.
  storeCredentials("api_key: \"K1\\r\\nX-Injected: yes\"\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"task", "status", "t1"}, {"auth", "token"}}) {
    const auto result = env_.Run(args);
    EXPECT_EQ(result.exit_status, 1) << args[1];
    EXPECT_EQ(result.out, "") << args[1];
    EXPECT_TRUE(result.err.starts_with(
        "Error: the stored API key is unusable: it holds a control character\n"
        "  Hint: Run: lumora auth set-key to replace it, or lumora auth login\n"))
        << result.err;
    // The error never repeats the stored key.
    EXPECT_EQ(result.err.find("X-Injected"), std::string::npos);
  }
  // Neither command sent a request with the unusable key.
  EXPECT_TRUE(server_.Requests().empty());
  const auto replaced = env_.Run({"auth", "set-key", "GOOD"});
  EXPECT_EQ(replaced.exit_status, 0) << replaced.err;
  // After set-key the good key is used again.
  EXPECT_EQ(env_.Run({"auth", "token"}).out, "GOOD\n");
}

// The browser started during the login gets the three standard streams and
// nothing else: no socket of the open connection to the account service, no
// pipe. The script lists the descriptors of `ls`, whose own directory handle
// then is 3.
TEST_F(AuthCommand, TheBrowserInheritsOnlyTheStandardStreams) {
  const auto listing = tools_.path() / "fds";
  const auto browser = tools_.path() / "bin" / "fd-browser";
  // The listing is written to a temp file and renamed, so awaitFile sees either no file or the
  // whole listing.
  WriteFile(browser, "#!/bin/sh\nls -l /proc/self/fd > '" + listing.string() + ".tmp'\nmv '" +
                         listing.string() + ".tmp' '" + listing.string() + "'\n");
  chmod(browser.c_str(), 0755);
  serveMe(server_, {{"ACCESS-1", R"({"email":"ada@example.test"})"}});
  serveLogin("https://app.example.test/d", {tokenAnswer("", "ACCESS-1")});
  env_.vars["BROWSER"] = "fd-browser";
  const auto result = env_.Run({"auth", "login"});
  ASSERT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const std::string text = awaitFile(listing);
  std::set<std::string> fds;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // the "total" line
    // The descriptor number is the word just before the arrow.
    const auto space = line.rfind(' ', arrow - 1);
    fds.insert(line.substr(space + 1, arrow - space - 1));
    EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
    EXPECT_EQ(line.find("pipe:"), std::string::npos) << line;
  }
  // 0, 1 and 2 are the standard streams and 3 is the handle ls opens on /proc/self/fd.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << text;
}

// A BROWSER that is missing or cannot be run is reported once, and the page
// goes to xdg-open instead.
TEST_F(AuthCommand, ABrowserThatCannotBeStartedIsReportedOnce) {
  const auto plain = tools_.path() / "bin" / "not-executable";
  WriteFile(plain, "#!/bin/sh\nexit 0\n");
  // Without an execute bit the start fails with Permission denied.
  chmod(plain.c_str(), 0644);
  serveMe(server_, {{"ACCESS-1", R"({"email":"ada@example.test"})"}});
  serveLogin("https://app.example.test/d", {tokenAnswer("", "ACCESS-1")});
  const std::pair<std::string, std::string> cases[] = {
      {"no-such-browser", "No such file or directory"},
      {plain.string(), "Permission denied"},
  };
  for (const auto& [value, reason] : cases) {
    std::filesystem::remove(configFile());
    std::filesystem::remove(opened());
    env_.vars["BROWSER"] = value;
    const auto result = env_.Run({"auth", "login"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // One warning line with the system's reason, then xdg-open gets the URL.
    EXPECT_EQ(result.err, "warning: BROWSER: cannot start " + value + ": " + reason +
                              "; using xdg-open instead\n");
    EXPECT_EQ(awaitFile(opened()), "https://app.example.test/d?code=WXYZ\n");
  }
}

// A busy or failing account service is no expired token and no missing user:
// status says what happened, with the service's Retry-After.
TEST_F(AuthCommand, StatusTellsARateLimitOrAFailingServiceApart) {
  storeCredentials("auth_token: A\n");
  Reply limited{429, R"({"message":"slow down"})"};
  // The command must append the Retry-After seconds to its error text.
  limited.headers = {{"Retry-After", "7"}};
  Reply dropped{200, ""};
  // The server closes the connection without replying, which the command reports as a network
  // error.
  dropped.drop = true;
  struct Case {
    Reply reply;
    std::string message;
  } cases[] = {
      {limited,
       "Error: rate limited: HTTP 429: slow down (retry after 7s)\n"
       "  Hint: The service is rate limiting requests; wait a moment and try again\n"},
      {Reply{429, "Too Many Requests", "text/plain"},
       "Error: rate limited: HTTP 429: Too Many Requests\n"
       "  Hint: The service is rate limiting requests; wait a moment and try again\n"},
      {Reply{503, "<html>down</html>", "text/html"},
       "Error: service error: HTTP 503: <html>down</html>\n"
       "  Hint: The Lumora service failed to answer; try again later\n"},
      {dropped, "Error: network error: "},
      // The envelope's refusal still wins over the HTTP status.
      {Reply{429, R"({"status":{"code":401,"message":"expired"}})"}, ""},
  };
  for (const auto& c : cases) {
    // Each case replaces the /me handler before the run.
    server_.On("GET", "/api/v1/auth/me", c.reply);
    const auto result = env_.Run({"auth", "status"});
    if (c.message.empty()) {
      EXPECT_EQ(result.exit_status, 0);
      EXPECT_EQ(result.out, "Token expired or invalid.\n  Hint: Run: lumora auth login\n");
      continue;
    }
    EXPECT_EQ(result.exit_status, 1) << c.message;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with(c.message)) << result.err;
    // No failure is mistaken for a missing user.
    EXPECT_EQ(result.err.find("user not found"), std::string::npos) << result.err;
  }
}

// A credential file of a gigabyte is refused after reading its first MiB:
// quickly, in little memory, and with the reason.
TEST_F(AuthCommand, AHugeCredentialFileFailsClearlyWithoutBeingRead) {
  storeCredentials("api_key: K\n");
  // resize_file makes a 1 GiB sparse file, so the test takes almost no disk space.
  std::filesystem::resize_file(configFile(), std::uintmax_t{1} << 30);  // sparse
  const auto result = env_.Run({"auth", "token"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("Error: credential file " + configFile().string() +
                                     " is larger than 1 MiB and was not read; move it aside or "
                                     "delete it\n"))
      << result.err;
  // The memory bound is checked only where peak memory is measured; 64 MiB is far below the file's
  // size, so staying under it means the file was not read whole.
  if (kPeakMemoryIsMeaningful) {
    EXPECT_LT(result.max_rss_kb, 64 * 1024);
  }
}

}  // namespace
}  // namespace lumora::testing

/*
 * Exercises the emulator's device login end to end over HTTP. A CLI-style client posts an Ed25519
 * public key to get a device code, then polls the token endpoint with signed proofs while the code
 * is approved on the browser page or automatically. startLogin and poll wrap those two requests,
 * so tests can mix valid polls with hand-built bad ones, and every poll takes a fresh timestamp
 * and nonce. The tests cover the page's form token, token randomness, storing credentials as
 * digests, the error envelope for refused proofs, key validation and HTML escaping.
 */
#include <gtest/gtest.h>

#include <regex>

#include "emulator/crypto.hpp"
#include "helpers.hpp"

namespace lumora::emulator::testing {
namespace {

const char* const kJson = "application/json";

// What one login start hands back; the key must sign every later poll for this device code, so it
// travels with the code.
struct DeviceLogin {
  LoginKey key;
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
};

// Asks for a device code with a new key and checks that the answer's expiry and poll interval are
// positive before any test relies on them.
DeviceLogin startLogin(httplib::Client& client) {
  DeviceLogin login;
  const json request = {{"client_id", "lumora-cli"}, {"client_public_key", login.key.PublicText()}};
  const json answer = BodyOf(client.Post("/api/v1/cli/device/code", request.dump(), kJson));
  EXPECT_EQ(answer["status"]["code"], 0) << answer.dump();
  login.device_code = answer["data"]["device_code"];
  login.user_code = answer["data"]["user_code"];
  login.verification_uri = answer["data"]["verification_uri"];
  EXPECT_GT(answer["data"]["expires_in"].get<int>(), 0);
  EXPECT_GE(answer["data"]["interval"].get<int>(), 1);
  return login;
}

// Polls once with a proof over the current second and a new nonce, so repeated calls never reuse a
// nonce.
json poll(httplib::Client& client, const DeviceLogin& login) {
  const std::string ts = NowSeconds();
  const std::string nonce = FreshNonce();
  return BodyOf(client.Post(
      "/api/v1/cli/token",
      PollBody(login.device_code, ts, nonce, login.key.Proof(login.device_code, ts, nonce)).dump(),
      kJson));
}

TEST(Account, BrowserApprovalThenTokensThatMeAccepts) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  const DeviceLogin login = startLogin(*client);
  EXPECT_EQ(login.verification_uri, emulator.address() + "/device");
  EXPECT_TRUE(std::regex_match(login.user_code, std::regex("[A-Z]{4}-[A-Z]{4}")));

  // Before approval, a correctly signed poll only reports pending.
  EXPECT_EQ(poll(*client, login)["data"]["status"], "pending");

  // The page the CLI opens, with the code in its query, carries the form.
  const auto page = client->Get("/device?code=" + login.user_code);
  ASSERT_TRUE(page);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  ASSERT_NE(page->body.find(login.user_code), std::string::npos);
  // The form token is read from the page and must be echoed back; the forged post below sends a
  // fixed value instead.
  std::smatch token;
  ASSERT_TRUE(std::regex_search(page->body, token,
                                std::regex("name=\"form_token\" value=\"([0-9a-f]+)\"")));

  // A form posted without the page's token (another site) approves nothing.
  const auto forged =
      client->Post("/device/approve", "user_code=" + login.user_code + "&form_token=00",
                   "application/x-www-form-urlencoded");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 400);
  EXPECT_EQ(poll(*client, login)["data"]["status"], "pending");

  const auto approved = client->Post(
      "/device/approve", "user_code=" + login.user_code + "&form_token=" + token[1].str(),
      "application/x-www-form-urlencoded");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->status, 200);

  // After approval, the next poll hands out all three credentials at once.
  const json tokens = poll(*client, login);
  ASSERT_EQ(tokens["data"]["status"], "authorized") << tokens.dump();
  const std::string access = tokens["data"]["access_token"];
  EXPECT_FALSE(access.empty());
  EXPECT_FALSE(tokens["data"]["refresh_token"].get<std::string>().empty());
  EXPECT_FALSE(tokens["data"]["api_key"].get<std::string>().empty());

  const json me = BodyOf(client->Get("/api/v1/auth/me", Bearer(access)));
  EXPECT_EQ(me["status"]["code"], 0);
  EXPECT_EQ(me["data"]["user"]["email"], "demo@example.com");
  EXPECT_EQ(me["data"]["user"]["account"], "demo");

  // The device code is spent once its tokens were handed out.
  EXPECT_NE(poll(*client, login)["status"]["code"], 0);
}

TEST(Account, TokensAreRandomAndOnlyIssuedOnesAreKnown) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const Tokens first = Login(*client);
  const Tokens second = Login(*client);
  EXPECT_NE(first.access_token, second.access_token);
  EXPECT_NE(first.api_key, second.api_key);

  // A made-up token, the API key used as a bearer on this route and an empty token are all
  // refused, each with HTTP 401 and the same code in the body.
  for (const std::string& token : {std::string("lat_0000"), first.api_key, std::string()}) {
    const auto res = client->Get("/api/v1/auth/me", Bearer(token));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << token;
    EXPECT_EQ(BodyOf(res)["status"]["code"], 401) << token;
  }
  // Credentials are stored only as digests (appended to the state log while
  // the emulator runs).
  const std::string state = lumora::testing::ReadFile(emulator.state_dir() / "state.log");
  // The API key's SHA-256 hex is in the log, while neither raw credential is.
  EXPECT_NE(state.find(Sha256Hex(first.api_key)), std::string::npos);
  EXPECT_EQ(state.find(first.access_token), std::string::npos);
  EXPECT_EQ(state.find(first.api_key), std::string::npos);
}

TEST(Account, AutoApproveAuthorizesOnTheSecondPoll) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const DeviceLogin login = startLogin(*client);
  // With auto-approve the first poll still reports pending, and only the second one authorizes.
  EXPECT_EQ(poll(*client, login)["data"]["status"], "pending");
  EXPECT_EQ(poll(*client, login)["data"]["status"], "authorized");
}

TEST(Account, BadProofsAreRefusedWithAnErrorEnvelope) {
  EmulatorProcess emulator({"--auto-approve"});
  auto client = ClientFor(emulator);
  const DeviceLogin login = startLogin(*client);
  const LoginKey stranger;
  const std::string now = NowSeconds();
  // One hour either side of now, so both timestamps are far from the server's clock.
  const std::string stale = std::to_string(std::stoll(now) - 3600);
  const std::string future = std::to_string(std::stoll(now) + 3600);
  const std::string dc = login.device_code;

  // The reused nonce is first spent by a valid poll.
  const std::string used = FreshNonce();
  // Spends `used` in a valid poll, so the reused-nonce case below is refused only for the repeat.
  ASSERT_EQ(BodyOf(client->Post("/api/v1/cli/token",
                                PollBody(dc, now, used, login.key.Proof(dc, now, used)).dump(),
                                kJson))["data"]["status"],
            "pending");

  struct Case {
    const char* name;
    json body;
  };
  // Separate nonces tie each case's refusal to its named flaw rather than to a nonce an earlier
  // case already used.
  const std::string n1 = FreshNonce(), n2 = FreshNonce(), n3 = FreshNonce(), n4 = FreshNonce(),
                    n5 = FreshNonce(), n6 = FreshNonce();
  const std::vector<Case> cases = {
      {"wrong key", PollBody(dc, now, n1, stranger.Proof(dc, now, n1))},
      {"stale timestamp", PollBody(dc, stale, n2, login.key.Proof(dc, stale, n2))},
      {"future timestamp", PollBody(dc, future, n3, login.key.Proof(dc, future, n3))},
      {"reused nonce", PollBody(dc, now, used, login.key.Proof(dc, now, used))},
      {"signed text not digest",
       PollBody(dc, now, n4, login.key.SignRaw(dc + ":" + now + ":" + n4))},
      {"proof for other nonce", PollBody(dc, now, n5, login.key.Proof(dc, now, n6))},
      {"not base64url", PollBody(dc, now, n6, "not a proof!")},
      {"unknown device code", PollBody("dc_x", now, n6, login.key.Proof("dc_x", now, n6))},
  };
  // Every case must come back with status code 400, a non-empty message and no data member.
  for (const auto& c : cases) {
    const json answer = BodyOf(client->Post("/api/v1/cli/token", c.body.dump(), kJson));
    EXPECT_EQ(answer["status"]["code"], 400) << c.name << ": " << answer.dump();
    EXPECT_FALSE(answer.contains("data")) << c.name;
    EXPECT_FALSE(answer["status"]["message"].get<std::string>().empty()) << c.name;
  }
  // None of the refused polls counted: the next valid one is still authorized.
  EXPECT_EQ(poll(*client, login)["data"]["status"], "authorized");
}

TEST(Account, DeviceCodeRequestsNeedAValidKey) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  // One body lacks client_id, one lacks the key, one is not JSON, and one carries a key text the
  // server must reject; each must get code 400.
  for (const std::string body :
       {R"({"client_id":"lumora-cli","client_public_key":"c2hvcnQ"})",
        R"({"client_id":"lumora-cli"})",
        R"({"client_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})", "not json"}) {
    const json answer = BodyOf(client->Post("/api/v1/cli/device/code", body, kJson));
    EXPECT_EQ(answer["status"]["code"], 400) << body;
  }
}

TEST(Account, VerificationPageEscapesTheCodeItEchoes) {
  EmulatorProcess emulator;
  auto client = ClientFor(emulator);
  // The code is a percent-encoded script tag; the page may echo it only as escaped text.
  const auto page = client->Get("/device?code=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body.find("<script>"), std::string::npos);
  EXPECT_NE(page->body.find("&lt;script&gt;"), std::string::npos);
}

}  // namespace
}  // namespace lumora::emulator::testing

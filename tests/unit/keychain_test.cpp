/*
 * Tests KeychainStore, which keeps the auth token, refresh token and API key as Secret Service
 * items. Each test runs against a private keyring and bus that SecretServiceFixture starts, with a
 * temporary home. KeychainTest points the store's options at that bus and checks results both
 * through the store and through the separate secret-tool client, so a store that only reads back
 * its own writes cannot pass. The tests cover item shape, replacement, round trips, migration of a
 * legacy YAML file, dry runs, clearing and prompt timeouts. UnusableKeyringTest then breaks the
 * keyring six ways and expects the file fallback with a warning each time a write fails, and
 * ProcessStoreTest goes through NewTokenStore and the environment as separate commands would.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sdbus-c++/sdbus-c++.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include "config/config.hpp"
#include "config/token_store.hpp"
#include "platform/secret_service.hpp"
#include "support/env_map.hpp"
#include "support/secret_service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens_print.hpp"

namespace lumora::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::EnvMap;
using testing::ReadFile;
using testing::SecretServiceFixture;
using testing::TempDir;
using testing::WriteFile;

constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
// Every fallback warning is this prefix, a reason and kWarningEnd. Tests build the expected text
// from the two halves, so only the reason varies from case to case.
constexpr char kWarningStart[] = "warning: keychain write failed (";
constexpr char kWarningEnd[] = "), falling back to file storage\n";

class KeychainTest : public ::testing::Test {
 protected:
  // If the private keyring cannot start, the test fails before its body runs. The bus address is
  // copied into options_ once, so a test that changes options_ (timeouts, a dead address) must do
  // so before its first call to store().
  void SetUp() override {
    ASSERT_TRUE(keyring_.Start());
    options_.bus_address = keyring_.BusAddress();
  }

  fs::path file() const { return home_.path() / ".config/lumora/config.yml"; }

  // Builds a fresh store from the current options_ on each call, so each call acts like a new
  // command. All stores write to the shared warnings_, whose text builds up over the whole test.
  KeychainStore store() { return KeychainStore(options_, home_.str(), warnings_); }

  // The secret of an item as the independent secret-tool client sees it.
  std::optional<std::string> lookup(const std::string& account) {
    // A nonzero exit from secret-tool, as when no item matches, maps to nullopt. This lets tests
    // tell an absent item from an item whose secret is empty.
    auto r = keyring_.SecretTool({"lookup", "service", "lumora-cli", "username", account});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }

  std::string search() {
    // Lists every item under the service, whatever its account; parseSearch turns this output into
    // one map per item.
    return keyring_.SecretTool({"search", "--all", "service", "lumora-cli"}).out;
  }

  SecretServiceFixture keyring_;
  TempDir home_;
  secret_service::Options options_;
  std::ostringstream warnings_;
};

// Checks the fixture alone: secret-tool stores and finds an item under an unrelated service, so a
// later failure points at the store and not at the harness.
TEST_F(KeychainTest, FixtureServesAnIndependentClient) {
  auto stored = keyring_.SecretTool(
      {"store", "--label=probe", "service", "fixture-probe", "username", "u"}, "s3cret");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto found = keyring_.SecretTool({"lookup", "service", "fixture-probe", "username", "u"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "s3cret");
}

// The items under service lumora-cli as `secret-tool search --all` lists
// them: one map per item with its label, secret and attribute.* lines.
std::vector<std::map<std::string, std::string>> parseSearch(const std::string& out) {
  // A line starting with '[' opens a new item. A later 'key = value' line is split at the first '
  // = ', so 'label = x = y' gives key label and value 'x = y'. Lines before the first header are
  // dropped because items is still empty.
  std::vector<std::map<std::string, std::string>> items;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      items.emplace_back();
    } else if (const auto eq = line.find(" = "); eq != std::string::npos && !items.empty()) {
      items.back()[line.substr(0, eq)] = line.substr(eq + 3);
    }
  }
  return items;
}

TEST_F(KeychainTest, SavedItemsCarryLabelAttributesAndContentType) {
  // The monitor starts before the save so that all three CreateItem calls are captured.
  ASSERT_TRUE(keyring_.StartMonitor("type='method_call',member='CreateItem'"));
  ASSERT_TRUE(store().SaveTokens({"A", "R", "K"}));

  // One item per token: auth_token, refresh_token and api_key.
  ASSERT_EQ(parseSearch(search()).size(), 3u) << search();
  for (const auto& [account, secret] : std::map<std::string, std::string>{
           {"auth_token", "A"}, {"refresh_token", "R"}, {"api_key", "K"}}) {
    // secret-tool prints label and secret on stdout, the attributes on stderr.
    const auto found =
        keyring_.SecretTool({"search", "--all", "service", "lumora-cli", "username", account});
    const auto items = parseSearch(found.out);
    ASSERT_EQ(items.size(), 1u) << found.out;
    EXPECT_EQ(items[0].at("label"), "Password for '" + account + "' on 'lumora-cli'");
    EXPECT_EQ(items[0].at("secret"), secret);
    std::vector<std::string> attributes;
    std::istringstream lines(found.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("attribute.")) attributes.push_back(line);
    }
    std::sort(attributes.begin(), attributes.end());
    EXPECT_EQ(attributes, (std::vector<std::string>{"attribute.service = lumora-cli",
                                                    "attribute.username = " + account}));
    EXPECT_EQ(lookup(account), secret);
  }
  // gnome-keyring does not keep the content type, so it is checked on the
  // wire, together with the replace flag: three calls, each with both.
  const std::string calls = keyring_.MonitorOutput("boolean true", 3);
  // Each of the three counts must equal the number of saved tokens. The replace flag appears in
  // the monitored call arguments as 'boolean true'.
  EXPECT_EQ(testing::CountOccurrences(calls, "member=CreateItem"), 3u) << calls;
  EXPECT_EQ(testing::CountOccurrences(calls, "string \"text/plain; charset=utf8\""), 3u) << calls;
  EXPECT_EQ(testing::CountOccurrences(calls, "boolean true"), 3u) << calls;
  // A keyring that accepted every item leaves no warning and no fallback file.
  EXPECT_EQ(warnings_.str(), "");
  EXPECT_FALSE(fs::exists(file()));
}

// An empty value in a later save leaves the earlier item for that account in place. After saving
// A, R, K and then A2, '', '' there are still three items, and a load gives A2, R, K.
TEST_F(KeychainTest, SecondSaveReplacesItemsAndKeepsEarlierOnesForEmptyValues) {
  ASSERT_TRUE(store().SaveTokens({"A", "R", "K"}));
  ASSERT_TRUE(store().SaveTokens({"A2", "", ""}));
  EXPECT_EQ(parseSearch(search()).size(), 3u) << search();
  EXPECT_EQ(lookup("auth_token"), "A2");
  EXPECT_EQ(store().LoadTokens().value(), (Tokens{"A2", "R", "K"}));
}

TEST_F(KeychainTest, RoundTripsWhatWasSaved) {
  // The third case mixes a space, a tab, non-ASCII text, a newline and '=' and '&', all of which
  // must come back byte for byte.
  const Tokens cases[] = {
      {"", "", "K"},  // set-key alone: the auth token is stored as an empty secret
      {"A", "", ""},
      {"A b\tü", "r\nr", "k=1&x"},
  };
  for (const auto& tokens : cases) {
    // Clearing first makes each case start with no items. Otherwise a case with empty values would
    // keep the previous case's secrets under the keep-on-empty rule.
    ASSERT_TRUE(store().ClearTokens());
    ASSERT_TRUE(store().SaveTokens(tokens));
    EXPECT_EQ(lookup("auth_token"), tokens.auth_token);
    EXPECT_EQ(store().LoadTokens().value(), tokens);
  }
  EXPECT_EQ(warnings_.str(), "");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(KeychainTest, MigratesALegacyFileWhenTheKeyringAccepts) {
  // A load that finds a legacy file with an auth token moves all three values into the keyring and
  // rewrites the file as an empty YAML map with mode 0600. The final load can only get A, R, K
  // from the keyring, since the file now holds nothing.
  WriteFile(file(), "auth_token: A\nrefresh_token: R\napi_key: K\n");
  EXPECT_EQ(store().LoadTokens().value(), (Tokens{"A", "R", "K"}));
  EXPECT_EQ(lookup("auth_token"), "A");
  EXPECT_EQ(lookup("refresh_token"), "R");
  EXPECT_EQ(lookup("api_key"), "K");
  EXPECT_EQ(ReadFile(file()), "{}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(warnings_.str(), "");
  EXPECT_EQ(store().LoadTokens().value(), (Tokens{"A", "R", "K"}));
}

TEST_F(KeychainTest, DryRunReadsALegacyFileAndMovesNothing) {
  WriteFile(file(), "auth_token: A\nrefresh_token: R\napi_key: K\n");
  EnvMap env;
  env.Set("LUMORA_RUNTIME", "vaskir");  // no managed token: the stored credentials stand
  KeychainStore keychain = store();
  // A dry run goes through Load instead of LoadTokens. The credentials come from the file, and
  // neither the keyring nor the file changes.
  const auto config = Load(keychain, env, /*dry_run=*/true);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->auth_token, "A");
  EXPECT_EQ(config->api_key, "K");
  EXPECT_EQ(lookup("auth_token"), std::nullopt);
  EXPECT_EQ(ReadFile(file()), "auth_token: A\nrefresh_token: R\napi_key: K\n");
  EXPECT_EQ(warnings_.str(), "");
}

TEST_F(KeychainTest, FileWithoutAuthTokenIsNotMigratedIntoAWorkingKeyring) {
  WriteFile(file(), "api_key: K\n");
  // Without an auth token there is no migration: the load gives empty tokens even though the file
  // holds an API key, and the file stays as it was.
  EXPECT_EQ(store().LoadTokens().value(), Tokens{});
  EXPECT_TRUE(parseSearch(search()).empty()) << search();
  EXPECT_EQ(ReadFile(file()), "api_key: K\n");
}

TEST_F(KeychainTest, MigrationIntoALockedKeyringKeepsTheFile) {
  WriteFile(file(), "auth_token: A\nrefresh_token: R\napi_key: K\n");
  // With the collection locked, the unlock prompt is dismissed. The tokens still load from the
  // file, the warning names the dismissal, and the file is kept as it was.
  ASSERT_TRUE(keyring_.LockLoginCollection());
  EXPECT_EQ(store().LoadTokens().value(), (Tokens{"A", "R", "K"}));
  EXPECT_EQ(warnings_.str(), std::string(kWarningStart) +
                                 "keyring collection is locked: the prompt was dismissed" +
                                 kWarningEnd);
  EXPECT_EQ(ReadFile(file()), "auth_token: A\nrefresh_token: R\napi_key: K\n");
}

TEST_F(KeychainTest, ClearRemovesItemsAndTheFallbackFile) {
  ASSERT_TRUE(store().SaveTokens({"A", "R", "K"}));
  // A fallback file written beside the items must go as well. The second ClearTokens checks that
  // clearing with nothing left still succeeds.
  WriteFile(file(), "api_key: from-a-fallback\n");
  ASSERT_TRUE(store().ClearTokens());
  EXPECT_TRUE(parseSearch(search()).empty()) << search();
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(store().ClearTokens());
}

// Holds the name of the system prompter without ever answering, so the
// keyring's unlock prompt neither completes nor fails.
TEST_F(KeychainTest, UnansweredPromptIsGivenUpAfterThePromptTimeout) {
  auto silent = sdbus::createSessionBusConnectionWithAddress(keyring_.BusAddress());
  silent->requestName("org.gnome.keyring.SystemPrompter");
  ASSERT_TRUE(keyring_.LockLoginCollection());
  // With a 500 ms prompt timeout the save gives up and reports the limit in milliseconds in its
  // warning. The 5 second bound fails the test if the wait does not honour that limit.
  options_.prompt_timeout = milliseconds(500);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(store().SaveTokens({"", "", "K"}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(warnings_.str(), std::string(kWarningStart) +
                                 "keyring collection is locked: no answer to the prompt within "
                                 "500ms" +
                                 kWarningEnd);
  // Only non-empty values are written: '', '', 'K' becomes a single api_key line.
  EXPECT_EQ(ReadFile(file()), "api_key: K\n");
}

// Ways to make the keyring unusable: no bus at the address, the keyring daemon stopped before or
// after items exist, the daemon or the bus paused so calls hang, or a locked collection.
enum class Unusable {
  NothingListens,
  DaemonStopped,
  DaemonStoppedAfterASave,
  DaemonFrozen,
  BusFrozen,
  Locked
};

class UnusableKeyringTest : public KeychainTest, public ::testing::WithParamInterface<Unusable> {
 protected:
  // The two frozen cases cut call_timeout to 300 ms so each hanging call fails quickly.
  // DaemonStoppedAfterASave first stores old items; the test then expects the new values from the
  // file, not the old ones.
  void makeUnusable() {
    switch (GetParam()) {
      case Unusable::NothingListens:
        options_.bus_address = "unix:path=" + home_.str() + "/no-bus-here";
        break;
      case Unusable::DaemonStopped:
        keyring_.StopKeyring();
        break;
      case Unusable::DaemonStoppedAfterASave:
        ASSERT_TRUE(store().SaveTokens({"old-auth", "old-refresh", "old-key"}));
        keyring_.StopKeyring();
        break;
      case Unusable::DaemonFrozen:
        options_.call_timeout = milliseconds(300);
        keyring_.Pause(SecretServiceFixture::Daemon::Keyring);
        break;
      case Unusable::BusFrozen:
        options_.call_timeout = milliseconds(300);
        keyring_.Pause(SecretServiceFixture::Daemon::Bus);
        break;
      case Unusable::Locked:
        ASSERT_TRUE(keyring_.LockLoginCollection());
        break;
    }
  }

  // Every warning printed so far, each checked for the exact format.
  int warningCount() {
    // A line counts only if it is longer than prefix plus suffix, which forces at least one
    // character of reason. getline strips the newline, so the suffix check adds it back.
    int count = 0;
    std::istringstream lines(warnings_.str());
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with(kWarningStart)) << line;
      EXPECT_TRUE((line + "\n").ends_with(kWarningEnd)) << line;
      EXPECT_GT(line.size(), std::string(kWarningStart).size() + std::string(kWarningEnd).size())
          << "no reason given: " << line;
      ++count;
    }
    return count;
  }
};

TEST_P(UnusableKeyringTest, CredentialsLiveInTheFileAndLogoutRemovesThem) {
  makeUnusable();
  const auto start = std::chrono::steady_clock::now();

  // auth set-key K: the key must be usable by the next command.
  ASSERT_TRUE(store().SaveTokens({"", "", "K"}));
  // One failed write gives one warning, and the key lands in the file where the next command can
  // read it.
  EXPECT_EQ(warningCount(), 1);
  EXPECT_EQ(ReadFile(file()), "api_key: K\n");
  EXPECT_EQ(store().LoadTokens().value(), (Tokens{"", "", "K"}));

  // auth login: the auth token makes every load retry the migration.
  ASSERT_TRUE(store().SaveTokens({"A", "R", "K"}));
  // The count goes from 1 to 3. The save warns once, then the load finds an auth token in the
  // file, retries migration into the unusable keyring and warns again.
  EXPECT_EQ(store().LoadTokens().value(), (Tokens{"A", "R", "K"}));
  EXPECT_EQ(warningCount(), 3);
  EXPECT_EQ(ReadFile(file()), "auth_token: A\nrefresh_token: R\napi_key: K\n");

  // auth logout
  ASSERT_TRUE(store().ClearTokens());
  // Logout removes the file even though the keyring cannot be reached, and a later load gives
  // empty tokens.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(store().LoadTokens().value(), Tokens{});

  // The 20 second bound covers every call in the test together, so any call hanging past its
  // timeout fails it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(Keyring, UnusableKeyringTest,
                         ::testing::Values(Unusable::NothingListens, Unusable::DaemonStopped,
                                           Unusable::DaemonStoppedAfterASave,
                                           Unusable::DaemonFrozen, Unusable::BusFrozen,
                                           Unusable::Locked),
                         [](const auto& info) {
                           // Gives each instance a readable name suffix. The final empty return is
                           // reached only for a value outside the listed enumerators.
                           switch (info.param) {
                             case Unusable::NothingListens:
                               return "NothingListens";
                             case Unusable::DaemonStopped:
                               return "DaemonStopped";
                             case Unusable::DaemonStoppedAfterASave:
                               return "DaemonStoppedAfterASave";
                             case Unusable::DaemonFrozen:
                               return "DaemonFrozen";
                             case Unusable::BusFrozen:
                               return "BusFrozen";
                             case Unusable::Locked:
                               return "Locked";
                           }
                           return "";
                         });

// What `auth set-key K`, a later command and `auth logout` do through the
// store their environment selects while the bus address leads nowhere; each
// command makes a store of its own, and only the save warns.
TEST(ProcessStoreTest, KeySavedWhileNoKeyringAnswersIsUsableAndLogoutRemovesIt) {
  TempDir home;
  const fs::path file = home.path() / ".config/lumora/config.yml";
  EnvMap env;
  env.Set("HOME", home.str());
  // A session bus address naming a missing socket in the temporary home makes every connection
  // attempt fail.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.str() + "/no-bus");
  // The regex accepts any connection error text after the fixed reason, on one line ending in a
  // newline.
  const std::regex warning(
      "warning: keychain write failed \\(cannot connect to the D-Bus session bus: [^\n]*\\), "
      "falling back to file storage\n");

  std::ostringstream set_key;
  Config config;
  config.api_key = "K";
  // Save takes a whole Config; only api_key is set, as set-key does.
  EXPECT_TRUE(Save(*NewTokenStore(env, set_key), config));
  EXPECT_TRUE(std::regex_match(set_key.str(), warning)) << set_key.str();

  std::ostringstream later;
  // Load and Clear share one stream, which must stay empty. The key comes from the file, which has
  // no auth token to trigger a migration, and clearing does not warn.
  const auto loaded = Load(*NewTokenStore(env, later), env, /*dry_run=*/false);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->api_key, "K");
  EXPECT_EQ(loaded->auth_token, "");
  EXPECT_TRUE(Clear(*NewTokenStore(env, later)));
  EXPECT_EQ(later.str(), "");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace lumora::config

/*
 * Tests the configuration values read from the environment: the managed token and the variable it
 * came from, the runtime name, the config path, and how Load combines a stored credential file
 * with a managed token. useEnv sets or unsets all three variables from one Variables row, so each
 * case states its whole environment. LoadTest forces file storage with LUMORA_NO_KEYCHAIN and
 * loads through the store that NewTokenStore selects.
 */
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "config/config.hpp"
#include "config/token_store.hpp"
#include "support/env_map.hpp"
#include "support/temp_dir.hpp"

namespace lumora::config {
namespace {

using testing::EnvMap;
using testing::TempDir;
using testing::WriteFile;

// nullopt means the variable is unset; any other value is set as given, blanks included.
struct Variables {
  std::optional<std::string> exec_token;
  std::optional<std::string> token;
  std::optional<std::string> runtime;
};

void useEnv(EnvMap& env, const Variables& v) {
  const std::pair<const char*, const std::optional<std::string>*> rows[] = {
      {"VASKIR_EXEC_TOKEN", &v.exec_token},
      {"VASKIR_TOKEN", &v.token},
      {"LUMORA_RUNTIME", &v.runtime},
  };
  // Absent fields are unset explicitly because LoadTest reuses one environment across cases, and a
  // variable from an earlier case must not carry over.
  for (const auto& [name, value] : rows) {
    *value ? env.Set(name, **value) : env.Unset(name);
  }
}

TEST(ManagedTest, TokenComesFromTheFirstNonBlankVariableTrimmed) {
  struct Case {
    Variables vars;
    std::string token;
    std::string source;
  };
  // A non-blank exec token wins over VASKIR_TOKEN. A whitespace-only one is skipped, so ' ', tab,
  // ' ' followed by 'plain' gives plain from VASKIR_TOKEN. With nothing usable, token and source
  // are both empty, and ExecTokenFromEnv returns the same token as ManagedTokenFromEnv in every
  // case.
  const Case cases[] = {
      {{" exec ", "plain", {}}, "exec", "VASKIR_EXEC_TOKEN"},
      {{{}, " plain\t", {}}, "plain", "VASKIR_TOKEN"},
      {{" \t ", "plain", {}}, "plain", "VASKIR_TOKEN"},
      {{"", "", {}}, "", ""},
      {{{}, "   ", {}}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    EnvMap env;
    useEnv(env, c.vars);
    const auto managed = ManagedTokenFromEnv(env);
    EXPECT_EQ(managed.token, c.token)
        << c.vars.exec_token.value_or("<unset>") << " / " << c.vars.token.value_or("<unset>");
    EXPECT_EQ(managed.source, c.source);
    EXPECT_EQ(ExecTokenFromEnv(env), c.token);
  }
}

TEST(ManagedTest, RuntimeIsLowerCasedAndTrimmed) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" VASKIR ", "vaskir"}, {"\tMy-Runtime\n", "my-runtime"}, {"   ", ""}, {std::nullopt, ""}};
  for (const auto& [value, expected] : cases) {
    EnvMap env;
    useEnv(env, {{}, {}, value});
    EXPECT_EQ(RuntimeFromEnv(env), expected) << value.value_or("<unset>");
  }
}

TEST(ManagedTest, ConfigPathNeedsAHome) {
  EXPECT_EQ(ConfigPath("/home/someone").value(), "/home/someone/.config/lumora/config.yml");
  // An empty home gives no path at all, not a relative one.
  EXPECT_FALSE(ConfigPath(""));
}

// Load reads the credential file, which LUMORA_NO_KEYCHAIN chooses, then lets
// a managed token take over without storing it.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.str());
    // LUMORA_NO_KEYCHAIN selects the file store, so no keyring is needed here.
    env_.Set("LUMORA_NO_KEYCHAIN", "1");
  }

  // Load on the store the environment selects.
  Result<Config> load() {
    const auto store = NewTokenStore(env_, warnings_);
    return Load(*store, env_, /*dry_run=*/false);
  }

  TempDir home_;
  EnvMap env_;
  std::ostringstream warnings_;
};

TEST_F(LoadTest, ManagedTokenOverridesTheStoredCredentials) {
  struct Case {
    Variables vars;
    std::string runtime;
    std::string source;
  };
  // A managed token replaces both auth token and API key and empties the refresh token. The
  // runtime defaults to vaskir when LUMORA_RUNTIME is unset or blank, and is lower-cased and
  // trimmed otherwise.
  const Case cases[] = {
      {{{}, "  managed  ", {}}, "vaskir", "VASKIR_TOKEN"},
      {{{}, "managed", " Cloud-Agent "}, "cloud-agent", "VASKIR_TOKEN"},
      {{"managed", "other", "  "}, "vaskir", "VASKIR_EXEC_TOKEN"},
  };
  for (const auto& c : cases) {
    useEnv(env_, c.vars);
    WriteFile(home_.path() / ".config/lumora/config.yml",
              "auth_token: stored\nrefresh_token: r\napi_key: k\n");
    const auto config = load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->auth_token, "managed");
    EXPECT_EQ(config->api_key, "managed");
    EXPECT_EQ(config->refresh_token, "");
    EXPECT_TRUE(config->managed);
    EXPECT_EQ(config->runtime, c.runtime);
    EXPECT_EQ(config->credential_source, c.source);
  }
  // Each case rewrites the file before loading; this check shows the last load left the stored
  // values untouched.
  EXPECT_EQ(testing::ReadFile(home_.path() / ".config/lumora/config.yml"),
            "auth_token: stored\nrefresh_token: r\napi_key: k\n");
}

TEST_F(LoadTest, WithoutManagedTokenTheStoredCredentialsStand) {
  // A blank exec token counts as no managed token. The runtime is then reported empty even though
  // LUMORA_RUNTIME is set.
  useEnv(env_, {" ", {}, "vaskir"});
  WriteFile(home_.path() / ".config/lumora/config.yml", "auth_token: a\napi_key: k\n");
  const auto config = load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->auth_token, "a");
  EXPECT_EQ(config->refresh_token, "");
  EXPECT_EQ(config->api_key, "k");
  EXPECT_FALSE(config->managed);
  EXPECT_EQ(config->runtime, "");
  EXPECT_EQ(config->credential_source, "");
}

}  // namespace
}  // namespace lumora::config

#include <gtest/gtest.h>

#include <optional>

#include "config/config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace lumora::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

struct Variables {
  std::optional<std::string> exec_token;
  std::optional<std::string> token;
  std::optional<std::string> runtime;
};

void useEnv(ScopedEnv& env, const Variables& v) {
  const std::pair<const char*, const std::optional<std::string>*> rows[] = {
      {"VASKIR_EXEC_TOKEN", &v.exec_token},
      {"VASKIR_TOKEN", &v.token},
      {"LUMORA_RUNTIME", &v.runtime},
  };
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
  const Case cases[] = {
      {{" exec ", "plain", {}}, "exec", "VASKIR_EXEC_TOKEN"},
      {{{}, " plain\t", {}}, "plain", "VASKIR_TOKEN"},
      {{" \t ", "plain", {}}, "plain", "VASKIR_TOKEN"},
      {{"", "", {}}, "", ""},
      {{{}, "   ", {}}, "", ""},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    useEnv(env, c.vars);
    const auto managed = managedTokenFromEnv();
    EXPECT_EQ(managed.token, c.token)
        << c.vars.exec_token.value_or("<unset>") << " / " << c.vars.token.value_or("<unset>");
    EXPECT_EQ(managed.source, c.source);
    EXPECT_EQ(ExecTokenFromEnv(), c.token);
  }
}

TEST(ManagedTest, RuntimeIsLowerCasedAndTrimmed) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {" VASKIR ", "vaskir"}, {"\tMy-Runtime\n", "my-runtime"}, {"   ", ""}, {std::nullopt, ""}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv env;
    useEnv(env, {{}, {}, value});
    EXPECT_EQ(RuntimeFromEnv(), expected) << value.value_or("<unset>");
  }
}

TEST(ManagedTest, ConfigPathNeedsAHome) {
  ScopedEnv env;
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(configPath().value(), "/home/someone/.config/lumora/config.yml");
  env.Set("HOME", "");
  EXPECT_FALSE(configPath());
  env.Unset("HOME");
  EXPECT_FALSE(configPath());
}

// Load reads the credential file, which LUMORA_NO_KEYCHAIN chooses on the
// process's first use of the store (ctest runs each test in its own process),
// then lets a managed token take over without storing it.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("HOME", home_.str());
    env_.Set("LUMORA_NO_KEYCHAIN", "1");
    env_.Unset("DBUS_SESSION_BUS_ADDRESS");
  }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(LoadTest, ManagedTokenOverridesTheStoredCredentials) {
  struct Case {
    Variables vars;
    std::string runtime;
    std::string source;
  };
  const Case cases[] = {
      {{{}, "  managed  ", {}}, "vaskir", "VASKIR_TOKEN"},
      {{{}, "managed", " Cloud-Agent "}, "cloud-agent", "VASKIR_TOKEN"},
      {{"managed", "other", "  "}, "vaskir", "VASKIR_EXEC_TOKEN"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    useEnv(env, c.vars);
    WriteFile(home_.path() / ".config/lumora/config.yml",
              "auth_token: stored\nrefresh_token: r\napi_key: k\n");
    const auto config = Load();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->AuthToken, "managed");
    EXPECT_EQ(config->APIKey, "managed");
    EXPECT_EQ(config->RefreshToken, "");
    EXPECT_TRUE(config->Managed);
    EXPECT_EQ(config->Runtime, c.runtime);
    EXPECT_EQ(config->CredentialSource, c.source);
  }
  EXPECT_EQ(testing::ReadFile(home_.path() / ".config/lumora/config.yml"),
            "auth_token: stored\nrefresh_token: r\napi_key: k\n");
}

TEST_F(LoadTest, WithoutManagedTokenTheStoredCredentialsStand) {
  ScopedEnv env;
  useEnv(env, {" ", {}, "vaskir"});
  WriteFile(home_.path() / ".config/lumora/config.yml", "auth_token: a\napi_key: k\n");
  const auto config = Load();
  ASSERT_TRUE(config);
  EXPECT_EQ(config->AuthToken, "a");
  EXPECT_EQ(config->RefreshToken, "");
  EXPECT_EQ(config->APIKey, "k");
  EXPECT_FALSE(config->Managed);
  EXPECT_EQ(config->Runtime, "");
  EXPECT_EQ(config->CredentialSource, "");
}

}  // namespace
}  // namespace lumora::config

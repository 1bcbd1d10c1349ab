// Credentials saved while the desktop keyring cannot be reached must still be
// usable by the next command, and logging out must remove them from disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/secret_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

const char kTaskBody[] = R"({"id":"t1","status":"running"})";

std::string credentialFile(const CommandEnv& env) {
  return (env.home() / ".config/lumora/config.yml").string();
}

// A session bus address at which nothing listens: the keychain store is
// chosen, and every keyring call fails.
void pointAtDeadBus(CommandEnv& env) {
  env.vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (env.home() / "no-bus").string();
}

TEST(KeyringFallback, KeySavedWithoutKeyringIsUsedByTheNextCommand) {
  FakeServer server;
  server.On("GET", "/model/v1/generation/task/t1", Reply(200, kTaskBody));
  CommandEnv env;
  pointAtDeadBus(env);
  env.vars["LUMORA_GENERATION_URL"] = server.URL();

  auto saved = env.Run({"auth", "set-key", "K"});
  EXPECT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_EQ(saved.out, "API key updated.\n");
  EXPECT_TRUE(saved.err.starts_with("warning: keychain write failed (")) << saved.err;
  EXPECT_TRUE(saved.err.ends_with("), falling back to file storage\n")) << saved.err;

  auto status = env.Run({"task", "status", "t1"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.out, "Task:   t1\nStatus: running\n");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer K");
}

TEST(KeyringFallback, LogoutRemovesTheFallbackFile) {
  CommandEnv env;
  pointAtDeadBus(env);

  ASSERT_EQ(env.Run({"auth", "set-key", "K"}).exit_status, 0);
  ASSERT_TRUE(std::filesystem::exists(credentialFile(env)));
  EXPECT_NE(ReadFile(credentialFile(env)).find("api_key: K"), std::string::npos);

  auto logout = env.Run({"auth", "logout"});
  EXPECT_EQ(logout.exit_status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out.\n");
  EXPECT_FALSE(std::filesystem::exists(credentialFile(env)));

  auto status = env.Run({"task", "status", "t1"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_TRUE(status.err.starts_with("Error: API key not set\n")) << status.err;
}

TEST(KeyringFallback, KeySavedInAWorkingKeyringStaysOffDisk) {
  SecretServiceFixture keyring;
  ASSERT_TRUE(keyring.Start());
  FakeServer server;
  server.On("GET", "/model/v1/generation/task/t1", Reply(200, kTaskBody));
  CommandEnv env;
  for (const auto& [name, value] : keyring.Environment()) env.vars[name] = value;
  env.vars["LUMORA_GENERATION_URL"] = server.URL();

  auto saved = env.Run({"auth", "set-key", "K"});
  EXPECT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_EQ(saved.err, "");
  EXPECT_FALSE(std::filesystem::exists(credentialFile(env)));
  EXPECT_EQ(keyring.SecretTool({"lookup", "service", "lumora-cli", "username", "api_key"}).out,
            "K");

  ASSERT_EQ(env.Run({"task", "status", "t1"}).exit_status, 0);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer K");
}

// A keyring that answers but holds nothing does not adopt a file that has no
// auth token: such a file is not a login to migrate.
TEST(KeyringFallback, WorkingEmptyKeyringIgnoresAFileWithOnlyAnAPIKey) {
  SecretServiceFixture keyring;
  ASSERT_TRUE(keyring.Start());
  CommandEnv env;
  for (const auto& [name, value] : keyring.Environment()) env.vars[name] = value;
  WriteFile(credentialFile(env), "api_key: K\n");

  auto status = env.Run({"task", "status", "t1"});
  EXPECT_EQ(status.exit_status, 1);
  EXPECT_TRUE(status.err.starts_with("Error: API key not set\n")) << status.err;
  EXPECT_EQ(ReadFile(credentialFile(env)), "api_key: K\n");
}

// A dry run reads credentials left in the file without moving them into the
// keyring; the next real run does move them.
TEST(KeyringFallback, DryRunLeavesALegacyFileWhereItIs) {
  SecretServiceFixture keyring;
  ASSERT_TRUE(keyring.Start());
  FakeServer server;
  server.On("GET", "/model/v1/generation/task/t1", Reply(200, kTaskBody));
  CommandEnv env;
  for (const auto& [name, value] : keyring.Environment()) env.vars[name] = value;
  env.vars["LUMORA_GENERATION_URL"] = server.URL();
  const std::string legacy = "auth_token: A\napi_key: K\n";
  WriteFile(credentialFile(env), legacy);
  const std::vector<std::string> lookup{"lookup", "service", "lumora-cli", "username", "api_key"};

  auto dry = env.Run({"--dry-run", "task", "status", "t1"});
  EXPECT_EQ(dry.exit_status, 0) << dry.err;
  EXPECT_EQ(dry.out, "Task:   t1\nStatus: running\n");
  EXPECT_EQ(ReadFile(credentialFile(env)), legacy);
  EXPECT_EQ(keyring.SecretTool(lookup).out, "");

  auto real = env.Run({"task", "status", "t1"});
  EXPECT_EQ(real.exit_status, 0) << real.err;
  EXPECT_EQ(ReadFile(credentialFile(env)), "{}\n");
  EXPECT_EQ(keyring.SecretTool(lookup).out, "K");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer K");
}

}  // namespace
}  // namespace lumora::testing

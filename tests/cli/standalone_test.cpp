// The executable on its own: a copy in an empty directory, with nothing of
// the build tree beside it, keeps every feature, the keyring included.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/fake_server.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/secret_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace lumora::testing {
namespace {

namespace fs = std::filesystem;

TEST(Standalone, CopiedBinarySavesAndReadsAKeyInTheKeyringWithoutWarning) {
  SecretServiceFixture keyring;
  ASSERT_TRUE(keyring.Start());
  TempDir alone;
  const fs::path copy = alone.path() / "lumora";
  fs::copy_file(LumoraBinary(), copy);
  ASSERT_EQ(std::distance(fs::directory_iterator(alone.path()), fs::directory_iterator()), 1);

  FakeServer server;
  server.On("GET", "/model/v1/generation/task/t1", Reply(200, R"({"id":"t1","status":"running"})"));
  CommandEnv env;
  for (const auto& [name, value] : keyring.Environment()) env.vars[name] = value;
  env.vars["LUMORA_GENERATION_URL"] = server.URL();
  auto runCopy = [&](std::vector<std::string> args) {
    ProcessSpec spec = env.Spec(std::move(args));
    spec.argv[0] = copy.string();
    return RunProcess(spec);
  };

  const auto saved = runCopy({"auth", "set-key", "K"});
  EXPECT_EQ(saved.exit_status, 0) << saved.err;
  EXPECT_EQ(saved.out, "API key updated.\n");
  EXPECT_EQ(saved.err, "");
  const auto stored =
      keyring.SecretTool({"lookup", "service", "lumora-cli", "username", "api_key"});
  EXPECT_EQ(stored.exit_code, 0) << stored.err;
  EXPECT_EQ(stored.out, "K");
  EXPECT_FALSE(fs::exists(env.home() / ".config/lumora/config.yml"));

  // The next command reads the key back from the keyring.
  const auto status = runCopy({"task", "status", "t1"});
  EXPECT_EQ(status.exit_status, 0) << status.err;
  EXPECT_EQ(status.err, "");
  EXPECT_EQ(status.out, "Task:   t1\nStatus: running\n");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer K");
}

}  // namespace
}  // namespace lumora::testing

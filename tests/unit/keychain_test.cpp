#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sdbus-c++/sdbus-c++.h>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "config/token_store.hpp"
#include "platform/secret_service.hpp"
#include "support/scoped_env.hpp"
#include "support/secret_service_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens_print.hpp"

namespace lumora::config {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::SecretServiceFixture;
using testing::TempDir;
using testing::WriteFile;

constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";
constexpr char kWarningStart[] = "warning: keychain write failed (";
constexpr char kWarningEnd[] = "), falling back to file storage\n";

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keyring_.Start());
    env_.Set("HOME", home_.str());
    options_.bus_address = keyring_.BusAddress();
  }

  fs::path file() const { return home_.path() / ".config/lumora/config.yml"; }

  KeychainStore store() { return KeychainStore(options_, warnings_); }

  // The secret of an item as the independent secret-tool client sees it.
  std::optional<std::string> lookup(const std::string& account) {
    auto r = keyring_.SecretTool({"lookup", "service", "lumora-cli", "username", account});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }

  std::string search() {
    return keyring_.SecretTool({"search", "--all", "service", "lumora-cli"}).out;
  }

  SecretServiceFixture keyring_;
  TempDir home_;
  ScopedEnv env_;
  secret_service::Options options_;
  std::ostringstream warnings_;
};

TEST_F(KeychainTest, FixtureServesAnIndependentClient) {
  auto stored = keyring_.SecretTool(
      {"store", "--label=probe", "service", "fixture-probe", "username", "u"}, "s3cret");
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  auto found = keyring_.SecretTool({"lookup", "service", "fixture-probe", "username", "u"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "s3cret");
}

}  // namespace
}  // namespace lumora::config

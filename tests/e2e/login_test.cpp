/*
 * Walks the device login through the emulator's proof checks, then checks status, a second login
 * that must be refused, logout, and the status afterwards.
 */
#include "end_to_end.hpp"

namespace lumora::testing {
namespace {

TEST_F(EndToEnd, DeviceLoginThroughRealProofChecksThenStatusAndLogout) {
  Start();
  const auto login = env_->Run({"auth", "login"});
  ASSERT_EQ(login.exit_status, 0) << login.out << login.err;
  std::smatch code;
  // The printed code is two groups of four capitals; it is captured so the URL line can be matched
  // against the exact code.
  ASSERT_TRUE(std::regex_search(login.out, code, std::regex("Code: ([A-Z]{4}-[A-Z]{4})")))
      << login.out;
  EXPECT_NE(login.out.find("URL:  " + emulator_->address() + "/device?code=" + code[1].str()),
            std::string::npos)
      << login.out;
  EXPECT_NE(login.out.find("Logged in as demo@example.com"), std::string::npos);
  // This test never calls LogIn, so both stored credentials must have been written by the device
  // login above.
  EXPECT_FALSE(StoredCredential(*env_, "auth_token").empty());
  EXPECT_FALSE(StoredCredential(*env_, "api_key").empty());

  const auto status = env_->Run({"auth", "status"});
  EXPECT_EQ(status.exit_status, 0);
  EXPECT_EQ(status.out, "Logged in as demo@example.com\nName: Demo User\n");

  const auto again = env_->Run({"auth", "login"});
  EXPECT_EQ(again.out,
            "Already logged in as demo@example.com. Run lumora auth logout to switch accounts.\n");

  EXPECT_EQ(env_->Run({"auth", "logout"}).out, "Logged out.\n");
  const auto after = env_->Run({"auth", "status"});
  EXPECT_EQ(after.out, "Not logged in.\n  Hint: Run: lumora auth login\n");
}

}  // namespace
}  // namespace lumora::testing

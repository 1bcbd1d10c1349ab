/*
 * Runs the command line in an isolated environment that has only the managed-runtime variables,
 * with the gateway pointed at the emulator. Status must report the managed credential source, and
 * a task run, the task lookup and image generation must all reach the emulator through that
 * gateway.
 */
#include "end_to_end.hpp"

namespace lumora::testing {
namespace {

TEST_F(EndToEnd, ManagedRuntimeGoesThroughTheGatewayPrefix) {
  Start();
  LogIn(*env_);
  // The API key from an ordinary login is reused as the exec token, so the gateway accepts the
  // managed calls.
  const std::string key = StoredCredential(*env_, "api_key");
  ASSERT_FALSE(key.empty());

  // No base-URL variable: only the gateway leads to the emulator.
  auto managed = Isolated();
  managed->vars["LUMORA_RUNTIME"] = "vaskir";
  managed->vars["GATEWAY_URL"] = emulator_->address();
  managed->vars["VASKIR_EXEC_TOKEN"] = key;
  managed->vars["VASKIR_SESSION_ID"] = "session-1";

  const auto status = managed->Run({"auth", "status"});
  EXPECT_EQ(status.out,
            "Authenticated via managed runtime: vaskir\nCredential source: VASKIR_EXEC_TOKEN\n"
            "Interactive login is disabled in this environment.\n");

  const auto run =
      managed->Run({"run", "seedance_2_0", "--param", "prompt=a cat running", "--output", "json"});
  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  std::smatch id;
  // The task ID from the JSON output feeds the later lookup, whose URL output must serve a GIF.
  ASSERT_TRUE(std::regex_search(run.out, id, std::regex("\"id\": \"(task_[0-9a-f]+)\"")));
  EXPECT_NE(run.out.find("\"model\": \"seedance_2_0\""), std::string::npos) << run.out;

  const auto lookup = managed->Run({"task", "status", id[1].str(), "--output", "url"});
  ASSERT_EQ(lookup.exit_status, 0) << lookup.err;
  EXPECT_EQ(Fetch(Lines(lookup.out).at(0)).rfind("GIF89a", 0), 0u);

  const auto image =
      managed->Run({"images", "generate", "--prompt", "a blue cat", "--output", "url"});
  ASSERT_EQ(image.exit_status, 0) << image.err;
  EXPECT_EQ(Fetch(Lines(image.out).at(0)).rfind("\x89PNG", 0), 0u);
}

}  // namespace
}  // namespace lumora::testing

#pragma once

// The CLI against the emulator, both real processes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/emulator_process.hpp"
#include "support/process.hpp"

namespace lumora::testing {

// Each test starts its own emulator and runs build/lumora in fresh HOMEs.
class EndToEnd : public ::testing::Test {
 protected:
  // Starts the emulator; tasks take `task_seconds`.
  void Start(const std::string& task_seconds = "0") {
    emulator_ = std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--auto-approve", "--task-seconds", task_seconds});
    env_ = PointedAtEmulator();
  }

  // A fresh HOME whose lumora talks to the emulator through the five base
  // URLs and keeps its credentials in the file.
  std::unique_ptr<CommandEnv> PointedAtEmulator() const {
    auto env = Isolated();
    for (const char* name : {"LUMORA_BASE_URL", "LUMORA_MODELS_URL", "LUMORA_GENERATION_URL",
                             "LUMORA_VASKIR_PROXY_URL", "LUMORA_VENTARO_URL"}) {
      env->vars[name] = emulator_->address();
    }
    return env;
  }

  // A fresh HOME without any base URL. A request that is not routed to the
  // emulator meets a dead proxy instead of leaving the machine.
  std::unique_ptr<CommandEnv> Isolated() const {
    auto env = std::make_unique<CommandEnv>();
    env->vars["LUMORA_NO_KEYCHAIN"] = "1";
    env->vars["http_proxy"] = env->vars["https_proxy"] = env->vars["HTTPS_PROXY"] =
        "http://127.0.0.1:1";
    env->vars["no_proxy"] = env->vars["NO_PROXY"] = "127.0.0.1";
    env->timeout = std::chrono::seconds(90);
    return env;
  }

  // `auth login` in `env`; fails the test unless it succeeds.
  void LogIn(const CommandEnv& env) {
    const auto login = env.Run({"auth", "login"});
    ASSERT_EQ(login.exit_status, 0) << login.out << login.err;
    ASSERT_NE(login.out.find("Logged in as demo@example.com"), std::string::npos) << login.out;
  }

  // A value of the credential file.
  static std::string StoredCredential(const CommandEnv& env, const std::string& key) {
    std::ifstream in(env.home() / ".config/lumora/config.yml");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key + ": ", 0) == 0) return line.substr(key.size() + 2);
    }
    return "";
  }

  // The body of a URL the emulator serves.
  std::string Fetch(const std::string& url) const {
    EXPECT_EQ(url.rfind(emulator_->address() + "/", 0), 0u) << url;
    httplib::Client client(emulator_->address());
    const auto res = client.Get(url.substr(emulator_->address().size()));
    if (!res || res->status != 200) {
      ADD_FAILURE() << "cannot fetch " << url;
      return "";
    }
    return res->body;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  std::unique_ptr<EmulatorProcess> emulator_;
  std::unique_ptr<CommandEnv> env_;
};

}  // namespace lumora::testing

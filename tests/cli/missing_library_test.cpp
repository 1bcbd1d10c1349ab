// A run-time library that cannot be loaded is reported by name, with the
// Debian package that provides it, and is not mistaken for a network failure.
// The test shim preloaded here makes dlopen of the listed sonames fail as it
// does when the package is not installed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_server.hpp"
#include "support/process.hpp"
#include "support/sanitized.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace lumora::testing {
namespace {

// Preloads the shim that makes dlopen of `soname` fail as if its package
// were not installed.
void refuseToLoad(CommandEnv& env, const std::string& soname) {
  env.vars["LD_PRELOAD"] = LUMORA_REFUSE_DLOPEN_SHIM;
  env.vars["LUMORA_TEST_REFUSE_DLOPEN"] = soname;
  if (kSanitized) env.vars["ASAN_OPTIONS"] = "verify_asan_link_order=0";
}

struct MissingLibraryCase {
  const char* soname;
  std::vector<std::string> args;
  const char* library;
  const char* package;
};

TEST(MissingLibrary, ErrorNamesTheLibraryAndItsPackage) {
  FakeServer server;
  server.On("GET", "/skills/pdf",
            Reply{200, R"({"skill":{"slug":"pdf","displayName":"PDF"},)"
                       R"("latestVersion":{"version":"1.0.0"}})"});
  server.On("GET", "/skills/pdf/download",
            Reply{200, BuildZip({{"pdf/SKILL.md", "skill", false, 0, false}}), "application/zip"});
  server.On("GET", "/search", Reply{200, R"({"results":[]})"});

  const MissingLibraryCase cases[] = {
      {"libcurl.so.4", {"skills", "find", "pdf"}, "libcurl", "libcurl4"},
      {"libcurl.so.4", {"auth", "login"}, "libcurl", "libcurl4"},
      {"libcrypto.so.3", {"skills", "add", "-y", "pdf"}, "libcrypto", "libssl3"},
      {"libzip.so.4", {"skills", "add", "-y", "pdf"}, "libzip", "libzip4"},
      {"libjq.so.1", {"skills", "find", "pdf", "--jq", ".results"}, "libjq", "libjq1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.soname) + " for " + c.args[0] + " " + c.args[1]);
    CommandEnv env;
    refuseToLoad(env, c.soname);
    env.vars["LUMORA_VENTARO_URL"] = server.URL();
    env.vars["LUMORA_BASE_URL"] = server.URL();
    env.vars["LUMORA_NO_KEYCHAIN"] = "1";
    WriteFile((env.home() / ".config/lumora/config.yml").string(), "auth_token: A\napi_key: K\n");

    const auto r = env.Run(c.args);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    const std::string named = std::string("cannot load ") + c.library + " (install the package " +
                              c.package + "): /nonexistent-library-dir/" + c.soname +
                              ": cannot open shared object file";
    EXPECT_NE(r.err.find(named), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("network"), std::string::npos) << r.err;
  }
}

// Without libsystemd the keyring is unusable, so the credentials go to the
// file with the usual warning, which says why.
TEST(MissingLibrary, KeyringWithoutLibsystemdFallsBackToTheFile) {
  CommandEnv env;
  refuseToLoad(env, "libsystemd.so.0");
  env.vars["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (env.home() / "bus").string();

  const auto r = env.Run({"auth", "set-key", "K"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "API key updated.\n");
  EXPECT_EQ(r.err,
            "warning: keychain write failed (cannot load libsystemd (install the package "
            "libsystemd0): /nonexistent-library-dir/libsystemd.so.0: cannot open shared object "
            "file: No such file or directory), falling back to file storage\n");
  EXPECT_EQ(ReadFile((env.home() / ".config/lumora/config.yml").string()), "api_key: K\n");
}

}  // namespace
}  // namespace lumora::testing

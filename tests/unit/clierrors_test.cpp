// The user-facing errors: every constructor's exact text.

#include "clierrors/clierrors.hpp"

#include <gtest/gtest.h>

namespace lumora::clierrors {
namespace {

struct Case {
  std::string name;
  Error error;
  std::string message;
  std::string hint;
  std::string text;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Error kCause("connection refused");
const char kLogin[] = "Run: lumora auth login";

std::string withHint(const std::string& message, const std::string& hint) {
  return message + "\n  Hint: " + hint;
}

class CLIErrorsTest : public ::testing::TestWithParam<Case> {};

TEST_P(CLIErrorsTest, Renders) {
  const Case& c = GetParam();
  EXPECT_TRUE(c.error.IsCLIError());
  EXPECT_EQ(c.error.Message(), c.message);
  EXPECT_EQ(c.error.Hint(), c.hint);
  EXPECT_EQ(c.error.text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Constructors, CLIErrorsTest,
    ::testing::Values(
        Case{"TokenExpired", ErrTokenExpired(), "session expired", kLogin,
             "session expired\n  Hint: Run: lumora auth login"},
        Case{"TokenInvalid", ErrTokenInvalid(), "invalid token", kLogin,
             "invalid token\n  Hint: Run: lumora auth login"},
        Case{"TokenVerification", ErrTokenVerification(kCause),
             "token verification failed: connection refused", kLogin,
             withHint("token verification failed: connection refused", kLogin)},
        Case{"TokenVerificationOfExpired", ErrTokenVerification(ErrTokenExpired()),
             "token verification failed: session expired\n  Hint: Run: lumora auth login", kLogin,
             "token verification failed: session expired\n"
             "  Hint: Run: lumora auth login\n"
             "  Hint: Run: lumora auth login"},
        Case{"SaveConfig", ErrSaveConfig(kCause), "failed to save config: connection refused",
             "Check write permissions for ~/.config/lumora/",
             withHint("failed to save config: connection refused",
                      "Check write permissions for ~/.config/lumora/")},
        Case{"Logout", ErrLogout(kCause), "failed to clear credentials: connection refused",
             "Try deleting ~/.config/lumora/config.yml manually",
             withHint("failed to clear credentials: connection refused",
                      "Try deleting ~/.config/lumora/config.yml manually")},
        Case{"Network", ErrNetwork(kCause), "network error: connection refused",
             "Check your network connection and that the Lumora API is reachable",
             withHint("network error: connection refused",
                      "Check your network connection and that the Lumora API is reachable")},
        Case{"NetworkTimeout", ErrNetworkTimeout(kCause), "request timed out: connection refused",
             "Check your network connection or try again",
             withHint("request timed out: connection refused",
                      "Check your network connection or try again")},
        Case{"ModelNotFound", ErrModelNotFound("kling_v2"), "model \"kling_v2\" not found",
             "Run: lumora models list to see available models",
             withHint("model \"kling_v2\" not found",
                      "Run: lumora models list to see available models")},
        Case{"ModelNotFoundEmpty", ErrModelNotFound(""), "model \"\" not found",
             "Run: lumora models list to see available models",
             withHint("model \"\" not found", "Run: lumora models list to see available models")},
        Case{"ModelNotFoundQuotes", ErrModelNotFound("a\"b\\c\n"),
             "model \"a\\\"b\\\\c\\n\" not found",
             "Run: lumora models list to see available models",
             withHint("model \"a\\\"b\\\\c\\n\" not found",
                      "Run: lumora models list to see available models")},
        Case{"FetchModels", ErrFetchModels(kCause), "failed to fetch models: connection refused",
             "Check your network connection and try again",
             withHint("failed to fetch models: connection refused",
                      "Check your network connection and try again")},
        Case{"FetchModelSpec", ErrFetchModelSpec("seedance_2_0", kCause),
             "failed to fetch spec for \"seedance_2_0\": connection refused",
             "Run: lumora models list to see available models",
             withHint("failed to fetch spec for \"seedance_2_0\": connection refused",
                      "Run: lumora models list to see available models")},
        Case{"NoAPIKey", ErrNoAPIKey(), "API key not set",
             "Run: lumora auth login to obtain an API key, or inject VASKIR_EXEC_TOKEN in "
             "managed runtimes",
             "API key not set\n"
             "  Hint: Run: lumora auth login to obtain an API key, or inject VASKIR_EXEC_TOKEN "
             "in managed runtimes"},
        Case{"ManagedCredentialsOverride", ErrManagedCredentialsOverride(),
             "credentials are managed by the runtime",
             "Unset VASKIR_EXEC_TOKEN to manage credentials locally with lumora auth login or "
             "auth set-key",
             withHint("credentials are managed by the runtime",
                      "Unset VASKIR_EXEC_TOKEN to manage credentials locally with lumora auth "
                      "login or auth set-key")},
        Case{"InvalidParam", ErrInvalidParam("kling_v2_6_i2v", "duration", "must be 5 or 10"),
             "invalid value for parameter \"duration\": must be 5 or 10",
             "Run: lumora models spec kling_v2_6_i2v to see allowed values",
             withHint("invalid value for parameter \"duration\": must be 5 or 10",
                      "Run: lumora models spec kling_v2_6_i2v to see allowed values")},
        Case{"InvalidParamEmpty", ErrInvalidParam("", "", ""),
             "invalid value for parameter \"\": ", "Run: lumora models spec  to see allowed values",
             withHint("invalid value for parameter \"\": ",
                      "Run: lumora models spec  to see allowed values")},
        Case{"MissingParam", ErrMissingParam("seedance_2_0", "prompt"),
             "missing required parameter: \"prompt\"",
             "Run: lumora models spec seedance_2_0 to see required parameters",
             withHint("missing required parameter: \"prompt\"",
                      "Run: lumora models spec seedance_2_0 to see required parameters")},
        Case{"SubmitFailed", ErrSubmitFailed(kCause),
             "generation request failed: connection refused",
             "Check your API key with: lumora auth status",
             withHint("generation request failed: connection refused",
                      "Check your API key with: lumora auth status")},
        Case{"TaskFailed", ErrTaskFailed("t1", "out of credits"), "task t1 failed: out of credits",
             "", "task t1 failed: out of credits"},
        Case{"TaskFailedEmpty", ErrTaskFailed("", ""), "task  failed: ", "", "task  failed: "},
        Case{"TaskTimeout", ErrTaskTimeout("t1"), "task t1 timed out waiting for result",
             "Resume with: lumora task wait t1",
             withHint("task t1 timed out waiting for result",
                      "Resume with: lumora task wait t1")},
        Case{"TaskTimeoutEmpty", ErrTaskTimeout(""), "task  timed out waiting for result",
             "Resume with: lumora task wait ''",
             withHint("task  timed out waiting for result",
                      "Resume with: lumora task wait ''")}),
    [](const auto& info) { return info.param.name; });

TEST(CLIError, WrappedByPlainErrorKeepsHintLine) {
  Error wrapped = Error::Wrap("failed to connect to Lumora: ", ErrNetwork(kCause));
  EXPECT_FALSE(wrapped.IsCLIError());
  EXPECT_EQ(wrapped.text(),
            "failed to connect to Lumora: network error: connection refused\n"
            "  Hint: Check your network connection and that the Lumora API is reachable");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->IsCLIError());
}

TEST(CLIError, TransportFailureIsPresentedByItsKind) {
  struct Row {
    ErrorKind kind;
    std::string message, hint;
  } const rows[] = {
      {ErrorKind::kTimeout, "request timed out: connection refused",
       "Check your network connection or try again"},
      {ErrorKind::kNetwork, "network error: connection refused",
       "Check your network connection and that the Lumora API is reachable"},
      {ErrorKind::kCertificate, "certificate verification failed: connection refused",
       "Check the server's certificate, or point SSL_CERT_FILE or SSL_CERT_DIR at the CA that "
       "issued it"},
  };
  for (const auto& row : rows) {
    const Error presented = ErrTransport(Error(kCause).SetKind(row.kind));
    EXPECT_EQ(presented.Message(), row.message);
    EXPECT_EQ(presented.Hint(), row.hint);
    // The kind survives presentation and wrapping, so callers still branch on it.
    EXPECT_EQ(presented.kind(), row.kind);
    EXPECT_EQ(Error::Wrap("failed: ", presented).kind(), row.kind);
  }
}

TEST(CLIError, EmptyHintHasNoLineBreak) {
  Error error = Error::CLI("authorization timed out", "");
  EXPECT_EQ(error.text(), "authorization timed out");
}

}  // namespace
}  // namespace lumora::clierrors

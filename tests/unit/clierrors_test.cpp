// The user-facing errors: what kind each is, that a hint names what helps
// where the user can act, and how library failures are presented. The command
// tests pin the exact texts.

#include "clierrors/clierrors.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "generation/params.hpp"
#include "support/paths.hpp"

namespace lumora::clierrors {
namespace {

// Shared cause of kind kNetwork; its text "connection refused" is what the wrapping constructors
// below must carry into their messages.
const Error kCause = Error("connection refused").SetKind(ErrorKind::kNetwork);

// A user-facing error's text is its message, then its hint on a line of its own.
void expectRendered(const Error& error) {
  ASSERT_TRUE(error.IsCLIError());
  const std::string expected =
      error.Hint().empty() ? error.Message() : error.Message() + "\n  Hint: " + error.Hint();
  EXPECT_EQ(error.text(), expected);
}

// Each row names a constructor, the kind it must report, and one substring each of its hint and
// its message; substring checks leave the exact wording to the command tests.
TEST(CLIError, EachErrorHasItsKindAndAHintWhereTheUserCanAct) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
    const char* hint_names;  // a word the hint holds; nullptr: no hint
    const char* message_holds;
  };
  // Ids and words are quoted in the message where a row expects quotes, as in "\"kling_v2\"". In
  // the TaskTimeout hint the save directory "out dir" is single-quoted because it holds a space.
  // TaskFailed is the only row with no hint.
  const Case cases[] = {
      {"TokenExpired", ErrTokenExpired(), ErrorKind::kUnauthorized, "auth login", "expired"},
      {"TokenInvalid", ErrTokenInvalid(), ErrorKind::kUnauthorized, "auth login", "invalid"},
      {"TokenVerification", ErrTokenVerification(kCause), ErrorKind::kOther, "auth login",
       "connection refused"},
      {"SaveConfig", ErrSaveConfig(kCause), ErrorKind::kOther, "permissions",
       "connection refused"},
      {"Logout", ErrLogout(kCause), ErrorKind::kOther, "config.yml", "connection refused"},
      {"Network", ErrNetwork(kCause), ErrorKind::kNetwork, "network", "connection refused"},
      {"ModelNotFound", ErrModelNotFound("kling_v2"), ErrorKind::kNotFound, "models list",
       "\"kling_v2\""},
      {"FetchModels", ErrFetchModels(kCause), ErrorKind::kOther, "network",
       "connection refused"},
      {"FetchModelSpec", ErrFetchModelSpec("seedance_2_0", kCause), ErrorKind::kOther,
       "models list", "\"seedance_2_0\""},
      {"NoAPIKey", ErrNoAPIKey(), ErrorKind::kOther, "auth login", "API key"},
      {"UnusableAPIKey", ErrUnusableAPIKey(), ErrorKind::kOther, "set-key", "control character"},
      {"ManagedCredentials", ErrManagedCredentialsOverride(), ErrorKind::kOther,
       "VASKIR_EXEC_TOKEN", "managed"},
      {"InvalidParam", ErrInvalidParam("kling_v2_6_i2v", "duration", "must be 5 or 10"),
       ErrorKind::kOther, "models spec kling_v2_6_i2v", "must be 5 or 10"},
      {"MissingParam", ErrMissingParam("seedance_2_0", "prompt"), ErrorKind::kOther,
       "models spec seedance_2_0", "\"prompt\""},
      {"SubmitFailed", ErrSubmitFailed(Error("refused")), ErrorKind::kOther, "auth status",
       "refused"},
      {"TaskFailed", ErrTaskFailed("t1", "out of credits"), ErrorKind::kOther, nullptr,
       "out of credits"},
      {"TaskTimeout", ErrTaskTimeout("t1", "out dir"), ErrorKind::kOther,
       "lumora task wait t1 --save 'out dir'", "t1"},
  };
  // SCOPED_TRACE tags every failure inside the loop with the row's name, so a broken row is named
  // in the test output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRendered(c.error);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_NE(c.error.Message().find(c.message_holds), std::string::npos) << c.error.Message();
    // A nullptr hint_names means the hint must be empty, not merely lacking some word.
    if (c.hint_names == nullptr) {
      EXPECT_TRUE(c.error.Hint().empty()) << c.error.Hint();
    } else {
      EXPECT_NE(c.error.Hint().find(c.hint_names), std::string::npos) << c.error.Hint();
    }
  }
}

// The hint follows the failure's kind: the API key is named only when it may
// be the cause.
TEST(CLIError, FailuresOfTheServicePickTheirHintByKind) {
  // The five transport kinds must each give a non-empty hint, and no two of them the same hint.
  const ErrorKind kinds[] = {ErrorKind::kTimeout, ErrorKind::kNetwork, ErrorKind::kCertificate,
                             ErrorKind::kRateLimited, ErrorKind::kUnavailable};
  std::vector<std::string> hints;
  for (const ErrorKind kind : kinds) {
    const Error cause = Error("it failed").SetKind(kind);
    const Error transport = ErrTransport(cause);
    expectRendered(transport);
    EXPECT_FALSE(transport.Hint().empty());
    // The kind survives presentation and wrapping, so callers still branch on it.
    EXPECT_EQ(transport.kind(), kind);
    EXPECT_EQ(Error::Wrap("failed: ", transport).kind(), kind);
    // Compares against every hint collected so far, so all five hints end up pairwise distinct.
    for (const auto& earlier : hints) EXPECT_NE(transport.Hint(), earlier);
    hints.push_back(transport.Hint());

    // The same cause passed to ErrSubmitFailed must keep its kind as well.
    const Error submit = ErrSubmitFailed(cause);
    EXPECT_EQ(submit.kind(), kind);
    // kCertificate is the one kind left unchecked here, so its submit hint may name the API key;
    // the other four must not.
    if (kind != ErrorKind::kCertificate) {
      EXPECT_EQ(submit.Hint().find("API key"), std::string::npos) << submit.Hint();
    }
  }
  // For these two kinds the key may be the cause, so the submit hint must name it.
  for (const ErrorKind kind : {ErrorKind::kUnauthorized, ErrorKind::kOther}) {
    EXPECT_NE(ErrSubmitFailed(Error("no").SetKind(kind)).Hint().find("API key"),
              std::string::npos);
  }
}

// Wrapping a user-facing error in a plain one gives a plain error whose text is the prefix
// followed by the inner text, hint line included. The inner error stays reachable through cause().
TEST(CLIError, WrappedByPlainErrorKeepsHintLine) {
  Error wrapped = Error::Wrap("failed to connect to Lumora: ", ErrNetwork(kCause));
  EXPECT_FALSE(wrapped.IsCLIError());
  EXPECT_EQ(wrapped.text(), "failed to connect to Lumora: " + ErrNetwork(kCause).text());
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_TRUE(wrapped.cause()->IsCLIError());
}

// The CLI factory appends no "\n  Hint: " when the hint is empty.
TEST(CLIError, EmptyHintHasNoLineBreak) {
  EXPECT_EQ(Error::CLI("authorization timed out", "").text(), "authorization timed out");
}

// Plain words pass through unquoted, an empty save directory drops --save, and an empty task id
// becomes ''. A single quote is written as quote, backslash-quote, quote, and ';' and '$' force
// quoting.
TEST(CLIError, ResumeCommandQuotesWordsAShellWouldSplit) {
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"t1", ""}, "lumora task wait t1"},
      {{"", ""}, "lumora task wait ''"},
      {{"t1", "out/dir_2"}, "lumora task wait t1 --save out/dir_2"},
      {{"t1", "it's here"}, "lumora task wait t1 --save 'it'\\''s here'"},
      {{"a;b", "$HOME"}, "lumora task wait 'a;b' --save '$HOME'"},
  };
  for (const auto& [args, command] : cases) {
    EXPECT_EQ(ResumeCommand(args.first, args.second), command);
  }
}

// Libraries state what failed; the presentation adds the commands' words and
// hints, and leaves other errors alone.
TEST(Present, LibraryFailuresBecomeUserFacingErrors) {
  using Subject = Facts::Subject;
  // failure is what a library returns; expected is built directly with the clierrors constructor,
  // and both its text and its kind must match.
  struct Case {
    const char* name;
    Error failure;
    Error expected;
  };
  // A 503 of kind kUnavailable; reused as the cause in several rows.
  const Error unavailable = Error("HTTP 503: busy").SetKind(ErrorKind::kUnavailable);
  const Error missing = Error("HTTP 404: no such model").SetKind(ErrorKind::kNotFound);
  // Present chooses the constructor from the About facts: credentials with status 401 give
  // ErrTokenExpired, and with 403 ErrTokenInvalid. For a model spec, a kNotFound cause gives
  // ErrModelNotFound, and any other cause gives ErrFetchModelSpec.
  const Case cases[] = {
      {"request", Error(unavailable).About({.subject = Subject::kRequest}),
       ErrTransport(unavailable)},
      {"expired",
       Error("session expired").About({.subject = Subject::kCredentials, .status = 401}),
       ErrTokenExpired()},
      {"refused", Error("invalid token").About({.subject = Subject::kCredentials, .status = 403}),
       ErrTokenInvalid()},
      {"invalid parameter", generation::InvalidParam("m1", "duration", "must be 5 or 10"),
       ErrInvalidParam("m1", "duration", "must be 5 or 10")},
      {"missing parameter", generation::MissingParam("m1", "prompt"),
       ErrMissingParam("m1", "prompt")},
      {"model list", Error(kCause).About({.subject = Subject::kModelList}),
       ErrFetchModels(kCause)},
      {"unknown model", Error(missing).About({.subject = Subject::kModelSpec, .model_id = "m1"}),
       ErrModelNotFound("m1")},
      {"model spec", Error(unavailable).About({.subject = Subject::kModelSpec, .model_id = "m1"}),
       ErrFetchModelSpec("m1", unavailable)},
      {"generation", Error(unavailable).About({.subject = Subject::kGeneration}),
       ErrSubmitFailed(unavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error presented = Present(c.failure);
    expectRendered(presented);
    EXPECT_EQ(presented.text(), c.expected.text());
    EXPECT_EQ(presented.kind(), c.expected.kind());
    EXPECT_FALSE(presented.Hint().empty());
    // Presenting twice changes nothing.
    EXPECT_EQ(Present(presented).text(), presented.text());
  }

  // A login failure keeps the library's message as is and borrows the expired-token hint.
  const Error login = Present(Error("authorization timed out").About({.subject = Subject::kLogin}));
  expectRendered(login);
  EXPECT_EQ(login.Message(), "authorization timed out");
  EXPECT_EQ(login.Hint(), ErrTokenExpired().Hint());

  // The detail fact is carried into the hint, so the user learns where the data was kept.
  const Error kept = Present(
      Error("disk full").About({.subject = Subject::kKeptElsewhere, .detail = "/state/a.png"}));
  expectRendered(kept);
  EXPECT_EQ(kept.Message(), "disk full");
  EXPECT_NE(kept.Hint().find("/state/a.png"), std::string::npos);

  // An error with no About facts is returned as it was, and it does not become a CLI error.
  const Error plain = Error("plain").SetKind(ErrorKind::kProtocol);
  EXPECT_EQ(Present(plain).text(), "plain");
  EXPECT_FALSE(Present(plain).IsCLIError());
}

// A library may wrap a failure in words of its own; the failure is presented
// inside them, as if it had been presented before the wrapping.
TEST(Present, WrappedFailuresArePresentedInPlace) {
  // The facts sit on the inner error, under a prefix and a suffix, so Present has to look through
  // the wrap to find them.
  const Error failure = Error(kCause).About({.subject = Facts::Subject::kRequest});
  const Error wrapped = Error::Wrap("failed to connect to Lumora: ", failure, " (step 1)");
  const Error presented = Present(wrapped);
  EXPECT_EQ(presented.text(),
            Error::Wrap("failed to connect to Lumora: ", ErrTransport(kCause), " (step 1)").text());
  // kNetwork comes from kCause, through both the presentation and the wrap.
  EXPECT_EQ(presented.kind(), ErrorKind::kNetwork);

  // Nested wraps: only the innermost error changes, and every layer of words around it stays.
  const Error twice = Error::Wrap("outer: ", wrapped);
  EXPECT_EQ(Present(twice).text(), "outer: " + presented.text());

  // With no facts anywhere in the chain, the text passes through unchanged.
  const Error untouched = Error::Wrap("outer: ", Error("inner"));
  EXPECT_EQ(Present(untouched).text(), "outer: inner");
}

// Only the front ends (the commands, the command-line layer and the tool
// server) word errors for the user; the libraries below them state kinds and
// facts.
TEST(Present, OnlyTheCommandsIncludeTheUserFacingErrors) {
  namespace fs = std::filesystem;
  // Walks the whole src tree under the source directory given by the test support.
  const fs::path src = fs::path(lumora::testing::SourceDir()) / "src";
  std::vector<std::string> found;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    ++files;
    const std::string path = fs::relative(entry.path(), src).generic_string();
    // The first path segment; for a file directly under src, find returns npos and substr takes
    // the whole name.
    const std::string top = path.substr(0, path.find('/'));
    // Front-end directories, which may include clierrors headers.
    if (top == "cmd" || top == "cli" || top == "clierrors" || top == "mcp") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      // The match is textual: any line holding both "#include" and "clierrors/" is flagged, even
      // inside a comment.
      if (line.find("#include") != std::string::npos &&
          line.find("clierrors/") != std::string::npos) {
        found.push_back(path + ": " + line);
      }
    }
  }
  // Guards against scanning the wrong directory, where an empty found list would pass without
  // checking anything.
  EXPECT_GT(files, 100u);
  std::string listing;
  for (const auto& line : found) listing += line + "\n";
  EXPECT_TRUE(found.empty()) << "return an error with its kind and facts instead:\n" << listing;
}

}  // namespace
}  // namespace lumora::clierrors

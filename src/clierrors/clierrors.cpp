/*
 * Builds the command line's user-facing errors. Each function pairs a message, usually a fixed
 * prefix before the cause's text, with a one-line hint and, where it matters, an ErrorKind that is
 * either copied from the cause or set anew. ErrTransport and ErrSubmitFailed choose their form by
 * the cause's kind. Present reads an error's facts, or failing that walks its cause chain, and
 * sends each fact subject to one of these builders. ResumeCommand builds the shell command that
 * resumes waiting on a task, and both ErrTaskTimeout and ErrTaskNotSaved use it in their hints.
 */
#include "clierrors/clierrors.hpp"

#include <cctype>
#include <string_view>

#include "generation/params.hpp"
#include "platform/format.hpp"

namespace lumora::clierrors {
namespace {

// Several builders share these hints, so a rate limit or a network failure reads the same
// whichever path reports it.
const char kLoginHint[] = "Run: lumora auth login";
const char kNetworkHint[] = "Check your network connection and that the Lumora API is reachable";
const char kTimeoutHint[] = "Check your network connection or try again";
const char kRateLimitedHint[] =
    "The service is rate limiting requests; wait a moment and try again";
const char kServiceFailedHint[] = "The Lumora service failed to answer; try again later";

}  // namespace

// This builder has no cause, so it sets the kind itself, kUnauthorized, like ErrTokenInvalid
// below.
Error ErrTokenExpired() {
  return Error::CLI("session expired", kLoginHint, ErrorKind::kUnauthorized);
}

Error ErrTokenInvalid() {
  return Error::CLI("invalid token", kLoginHint, ErrorKind::kUnauthorized);
}

// Error::CLI gets no third argument here, so the cause's kind is not carried over, unlike the
// transport builders below.
Error ErrTokenVerification(const Error& cause) {
  return Error::CLI("token verification failed: " + cause.text(), kLoginHint);
}

Error ErrSaveConfig(const Error& cause) {
  return Error::CLI("failed to save config: " + cause.text(),
                    "Check write permissions for ~/.config/lumora/");
}

Error ErrLogout(const Error& cause) {
  return Error::CLI("failed to clear credentials: " + cause.text(),
                    "Try deleting ~/.config/lumora/config.yml manually");
}

// The transport builders pass the cause's kind through, so a caller can still tell a time-out from
// a rate limit after the message has been reworded.
Error ErrNetwork(const Error& cause) {
  return Error::CLI("network error: " + cause.text(), kNetworkHint, cause.kind());
}

Error ErrNetworkTimeout(const Error& cause) {
  return Error::CLI("request timed out: " + cause.text(), kTimeoutHint, cause.kind());
}

Error ErrCertificate(const Error& cause) {
  return Error::CLI("certificate verification failed: " + cause.text(),
                    "Check the server's certificate, or point SSL_CERT_FILE or SSL_CERT_DIR at "
                    "the CA that issued it",
                    cause.kind());
}

Error ErrRateLimited(const Error& cause) {
  return Error::CLI("rate limited: " + cause.text(), kRateLimitedHint, cause.kind());
}

Error ErrServiceFailed(const Error& cause) {
  return Error::CLI("service error: " + cause.text(), kServiceFailedHint, cause.kind());
}

// The form is chosen by kind, and any kind not listed, kNetwork included, falls to the generic
// network error. For example, a cause of kind kUnavailable becomes "service error: …" with the
// try-later hint.
Error ErrTransport(const Error& cause) {
  switch (cause.kind()) {
    case ErrorKind::kTimeout:
      return ErrNetworkTimeout(cause);
    case ErrorKind::kCertificate:
      return ErrCertificate(cause);
    case ErrorKind::kRateLimited:
      return ErrRateLimited(cause);
    case ErrorKind::kUnavailable:
      return ErrServiceFailed(cause);
    default:
      return ErrNetwork(cause);
  }
}

// The id is quoted in the message but left bare in the hint's command.
Error ErrModelNotFound(const std::string& model_id) {
  return Error::CLI("model " + format::Quote(model_id) + " not found",
                    "Run: lumora models list to see available models", ErrorKind::kNotFound);
}

Error ErrFetchModels(const Error& cause) {
  return Error::CLI("failed to fetch models: " + cause.text(),
                    "Check your network connection and try again");
}

Error ErrFetchModelSpec(const std::string& model_id, const Error& cause) {
  return Error::CLI("failed to fetch spec for " + format::Quote(model_id) + ": " + cause.text(),
                    "Run: lumora models list to see available models");
}

Error ErrNoAPIKey() {
  return Error::CLI(
      "API key not set",
      "Run: lumora auth login to obtain an API key, or inject VASKIR_EXEC_TOKEN in managed "
      "runtimes");
}

Error ErrUnusableAPIKey() {
  return Error::CLI("the stored API key is unusable: it holds a control character",
                    "Run: lumora auth set-key to replace it, or lumora auth login");
}

// The empty case is tested first, so an empty key reports "not set" rather than going on to the
// control-character test.
Status CheckAPIKey(std::string_view key) {
  if (key.empty()) return Fail(ErrNoAPIKey());
  if (format::HasControl(key)) return Fail(ErrUnusableAPIKey());
  return {};
}

Error ErrManagedCredentialsOverride() {
  return Error::CLI(
      "credentials are managed by the runtime",
      "Unset VASKIR_EXEC_TOKEN to manage credentials locally with lumora auth login or auth "
      "set-key");
}

// The message is the generation library's own text for the parameter; only the hint, which points
// at the model's spec, is added here.
Error ErrInvalidParam(const std::string& model_id, const std::string& param,
                      const std::string& reason) {
  return Error::CLI(generation::InvalidParam(model_id, param, reason).text(),
                    "Run: lumora models spec " + model_id + " to see allowed values");
}

Error ErrMissingParam(const std::string& model_id, const std::string& param) {
  return Error::CLI(generation::MissingParam(model_id, param).text(),
                    "Run: lumora models spec " + model_id + " to see required parameters");
}

Error ErrSubmitFailed(const Error& cause) {
  // The key is worth checking unless the failure plainly lies elsewhere: a
  // busy or failing service, or a connection that never got an answer.
  const char* hint = "Check your API key with: lumora auth status";
  // The key hint stays for every kind not listed, including certificate failures and refused or
  // unknown requests.
  switch (cause.kind()) {
    case ErrorKind::kRateLimited:
      hint = kRateLimitedHint;
      break;
    case ErrorKind::kUnavailable:
      hint = kServiceFailedHint;
      break;
    case ErrorKind::kNetwork:
      hint = kNetworkHint;
      break;
    case ErrorKind::kTimeout:
      hint = kTimeoutHint;
      break;
    default:
      break;
  }
  return Error::CLI("generation request failed: " + cause.text(), hint, cause.kind());
}

// The cause's text is extended rather than replaced, so the reason the answer was lost is still
// shown.
Error ErrSubmitUnanswered(const Error& cause) {
  return Error::CLI("generation request failed: " + cause.text() +
                        "; the request was sent, so the task may have been created",
                    "Before running again, look for it with: lumora task list --refresh",
                    cause.kind());
}

Error ErrTaskFailed(const std::string& task_id, const std::string& reason) {
  return Error::CLI("task " + task_id + " failed: " + reason, "");
}

Error ErrTaskTimeout(const std::string& task_id, const std::string& save_dir) {
  return Error::CLI("task " + task_id + " timed out waiting for result",
                    "Resume with: " + ResumeCommand(task_id, save_dir));
}

// A word made only of letters, digits and the characters _./:=@%+,- is left bare. Anything else is
// wrapped in single quotes. For example, the id abc-1 stays as it is, the directory my pics
// becomes 'my pics', and it's becomes 'it'\''s'.
std::string ResumeCommand(const std::string& task_id, const std::string& save_dir) {
  auto word = [](const std::string& text) {
    // This starts false for empty text, so an empty word is still written as '' rather than
    // vanishing from the command.
    bool plain = !text.empty();
    for (char c : text) {
      const bool safe = std::isalnum(static_cast<unsigned char>(c)) ||
                        std::string_view("_./:=@%+,-").find(c) != std::string_view::npos;
      if (!safe) plain = false;
    }
    if (plain) return text;
    std::string quoted = "'";
    // Each inner quote closes the quoted run, adds an escaped quote and reopens the run, since
    // nothing can be escaped inside single quotes.
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
  };
  std::string command = "lumora task wait " + word(task_id);
  if (!save_dir.empty()) command += " --save " + word(save_dir);
  return command;
}

Error ErrTaskNotSaved(const Error& failures, const std::string& task_id, const std::string& status,
                      const std::string& save_dir) {
  std::string hint;
  // Only the status "completed" gets a hint; for any other status the hint stays empty.
  if (status == "completed") {
    hint = "the task " + task_id +
           " succeeded; save it again with: " + ResumeCommand(task_id, save_dir);
  }
  return Error::CLI(failures.text(), hint);
}

namespace {

// Sends each subject to its builder. A credentials fact with HTTP status 403 means an invalid
// token; any other status means an expired session.
Error presentFacts(const Error& error, const Facts& facts) {
  using Subject = Facts::Subject;
  switch (facts.subject) {
    case Subject::kRequest:
      return ErrTransport(error);
    case Subject::kCredentials:
      return facts.status == 403 ? ErrTokenInvalid() : ErrTokenExpired();
    case Subject::kLogin:
      return Error::CLI(error.text(), kLoginHint);
    case Subject::kParameter:
      // A missing value is recognised by the error's kind; every other parameter failure uses
      // facts.detail as its reason.
      if (error.Is(ErrorKind::kMissingValue)) return ErrMissingParam(facts.model_id, facts.parameter);
      return ErrInvalidParam(facts.model_id, facts.parameter, facts.detail);
    case Subject::kModelList:
      return ErrFetchModels(error);
    case Subject::kModelSpec:
      // Only a not-found spec becomes "model not found"; any other failure keeps the cause in a
      // fetch error.
      if (error.Is(ErrorKind::kNotFound)) return ErrModelNotFound(facts.model_id);
      return ErrFetchModelSpec(facts.model_id, error);
    case Subject::kGeneration:
      return ErrSubmitFailed(error);
    case Subject::kKeptElsewhere:
      return Error::CLI(error.text(), "the unsaved pictures were kept in: " + facts.detail);
  }
  // This is reached only for a subject outside the enumeration, and the error is then returned
  // unchanged.
  return error;
}

}  // namespace

// Facts on the error itself come first. Otherwise the cause is presented recursively, and the
// error is rewrapped around the new form only when that changed the text, so a chain with nothing
// to present comes back as it was.
Error Present(const Error& error) {
  if (const Facts* facts = error.facts()) return presentFacts(error, *facts);
  if (const Error* cause = error.cause()) {
    Error presented = Present(*cause);
    if (presented.text() != cause->text()) return error.Rewrap(std::move(presented));
  }
  return error;
}

}  // namespace lumora::clierrors

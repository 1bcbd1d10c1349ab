#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

// User-facing errors: a message and a one-line hint naming what helps.
namespace lumora::clierrors {

Error ErrTokenExpired();
Error ErrTokenInvalid();
Error ErrTokenVerification(const Error& cause);
Error ErrSaveConfig(const Error& cause);
Error ErrLogout(const Error& cause);
Error ErrNetwork(const Error& cause);
Error ErrNetworkTimeout(const Error& cause);
Error ErrCertificate(const Error& cause);
// A service that answered 429, or 5xx.
Error ErrRateLimited(const Error& cause);
Error ErrServiceFailed(const Error& cause);
// The user-facing form of a failed request, chosen by its kind: a time-out, a
// certificate failure, a rate limit, a failed service or any other network
// failure.
Error ErrTransport(const Error& cause);
Error ErrModelNotFound(const std::string& model_id);
Error ErrFetchModels(const Error& cause);
Error ErrFetchModelSpec(const std::string& model_id, const Error& cause);
Error ErrNoAPIKey();
// A key holding a control character could never be sent in a header.
Error ErrUnusableAPIKey();
// ErrNoAPIKey for an empty key, ErrUnusableAPIKey for one that holds a
// control character; success otherwise.
Status CheckAPIKey(std::string_view key);
Error ErrManagedCredentialsOverride();
Error ErrInvalidParam(const std::string& model_id, const std::string& param,
                      const std::string& reason);
Error ErrMissingParam(const std::string& model_id, const std::string& param);
// The hint names the API key only when the failure may come from it: not for
// a rate limit, a failed service, a network failure or a time-out.
Error ErrSubmitFailed(const Error& cause);

// A submission that was sent and got no answer that can be read: it may have
// created a task, and running again may pay twice.
Error ErrSubmitUnanswered(const Error& cause);
Error ErrTaskFailed(const std::string& task_id, const std::string& reason);
// The hint is the command that resumes the wait, keeping `save_dir` when given.
Error ErrTaskTimeout(const std::string& task_id, const std::string& save_dir = "");

// "lumora task wait ID", plus " --save DIR" when `save_dir` is not empty; words
// a shell would split or expand are single-quoted.
std::string ResumeCommand(const std::string& task_id, const std::string& save_dir);

// What a finished task whose outputs could not all be saved reports: the
// failures, and a hint that saves them again when the task succeeded.
Error ErrTaskNotSaved(const Error& failures, const std::string& task_id, const std::string& status,
                      const std::string& save_dir);

// The user-facing form of a library's failure, chosen by the facts it states
// (Error::facts) and its kind; an error that wraps such a failure keeps its
// own words around the failure's new form. Errors without facts are returned
// unchanged.
Error Present(const Error& error);

}  // namespace lumora::clierrors

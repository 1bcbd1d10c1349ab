#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace lumora {

// What kind of failure an error reports, so that callers branch on the kind
// and never on the wording. A wrapping error keeps its cause's kind.
enum class ErrorKind {
  kOther,
  kNotFound,      // the thing asked for does not exist (HTTP 404 and the like)
  kUnauthorized,  // the credentials were refused (HTTP or envelope 401)
  kTimeout,       // a time limit or a stall limit was reached
  kNetwork,       // no connection, DNS failure, reset, refused
  kCertificate,   // the peer's TLS certificate could not be verified
  kProtocol,      // the answer is not what the protocol promises (bad JSON, bad shape)
  kTooLarge,      // an answer or upload exceeded its size cap
  kCancelled,     // the caller stopped the operation
  kRateLimited,   // the service asked to slow down (HTTP 429)
  kUnavailable,   // the service failed to answer (HTTP 5xx)
  kInvalidValue,  // a value given by the user does not fit what is asked for
  kMissingValue,  // a value the user must give was not given
};

// What a library's failure is about, beside its kind and text: the facts the
// command that called the library needs to word it for the user and to say
// what helps.
struct Facts {
  enum class Subject {
    kRequest,       // the service gave no usable answer (a transport failure, or busy or failing)
    kCredentials,   // the account service refused the token; `status` 401 or 403
    kLogin,         // the login ran out of time or its code expired
    kParameter,     // a parameter value (kInvalidValue, kMissingValue) for `model_id`
    kModelList,     // the model list could not be fetched
    kModelSpec,     // the spec of `model_id` could not be fetched
    kGeneration,    // a generation request failed
    kKeptElsewhere, // outputs could not be saved; `detail` names where they were kept
  };
  Subject subject;
  long status = 0;
  std::string model_id{};
  std::string parameter{};
  std::string detail{};
};

// A failure as a value. Its text is what users see; a wrapping error keeps the
// error it wraps as its cause. A user-facing error (CLIError) additionally
// carries a message and a hint, and its text is their rendering.
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error whose text is `prefix` followed by the cause's text, keeping the
  // cause attached (the "%w" of the message formats).
  static Error Wrap(const std::string& prefix, Error cause) {
    return Wrap(prefix, std::move(cause), "");
  }

  // An error whose text is `prefix` + cause text + `suffix`, keeping the cause.
  static Error Wrap(const std::string& prefix, Error cause, const std::string& suffix) {
    Error e(prefix + cause.text() + suffix);
    e.kind_ = cause.kind_;
    e.not_sent_ = cause.not_sent_;
    e.wrap_ = Affixes{prefix.size(), suffix.size()};
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // A wrapping error's text around another cause (a presented form of its
  // own), with the new cause's kind; any other error unchanged.
  Error Rewrap(Error cause) const {
    if (!wrap_ || !cause_) return *this;
    return Wrap(text_.substr(0, wrap_->prefix), std::move(cause),
                text_.substr(text_.size() - wrap_->suffix));
  }

  // A user-facing error with a message and an optional hint.
  static Error CLI(std::string message, std::string hint, ErrorKind kind = ErrorKind::kOther) {
    Error e(hint.empty() ? message : message + "\n  Hint: " + hint);
    e.is_cli_ = true;
    e.message_ = std::move(message);
    e.hint_ = std::move(hint);
    e.kind_ = kind;
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  bool IsCLIError() const { return is_cli_; }
  const std::string& Message() const { return is_cli_ ? message_ : text_; }
  const std::string& Hint() const { return hint_; }

  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  bool IsTimeout() const { return kind_ == ErrorKind::kTimeout; }

  // The facts of a library's failure; nullptr when it states none.
  const Facts* facts() const { return facts_.get(); }

  Error& About(Facts facts) & {
    facts_ = std::make_shared<const Facts>(std::move(facts));
    return *this;
  }
  Error&& About(Facts facts) && {
    facts_ = std::make_shared<const Facts>(std::move(facts));
    return std::move(*this);
  }

  // True when the request that failed never left the client: nothing of it
  // can have reached the service, so sending it again cannot do anything twice.
  bool NotSent() const { return not_sent_; }
  Error& MarkNotSent() & {
    not_sent_ = true;
    return *this;
  }
  Error&& MarkNotSent() && {
    not_sent_ = true;
    return std::move(*this);
  }

  // Sets the kind where the failure arises.
  Error& SetKind(ErrorKind kind) & {
    kind_ = kind;
    return *this;
  }
  Error&& SetKind(ErrorKind kind) && {
    kind_ = kind;
    return std::move(*this);
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  struct Affixes {
    std::size_t prefix;
    std::size_t suffix;
  };
  std::optional<Affixes> wrap_;
  std::shared_ptr<const Facts> facts_;
  bool is_cli_ = false;
  bool not_sent_ = false;
  ErrorKind kind_ = ErrorKind::kOther;
  std::string message_;
  std::string hint_;
};

template <class T>
using Result = std::expected<T, Error>;

// The result of an operation that returns nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Fail(ErrorKind kind, std::string text) {
  return std::unexpected<Error>(Error(std::move(text)).SetKind(kind));
}

}  // namespace lumora

// Returns the error of a failed Status/Result expression from the enclosing function.
#define LUMORA_TRY(expr)                                            \
  do {                                                              \
    if (auto lumora_try_result_ = (expr); !lumora_try_result_) {    \
      return ::lumora::Fail(std::move(lumora_try_result_).error()); \
    }                                                               \
  } while (0)

#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace lumora {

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
    Error e(prefix + cause.text());
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // An error whose text is `prefix` + cause text + `suffix`, keeping the cause.
  static Error Wrap(const std::string& prefix, Error cause, const std::string& suffix) {
    Error e(prefix + cause.text() + suffix);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // A user-facing error with a message and an optional hint.
  static Error CLI(std::string message, std::string hint) {
    Error e(hint.empty() ? message : message + "\n  Hint: " + hint);
    e.is_cli_ = true;
    e.message_ = std::move(message);
    e.hint_ = std::move(hint);
    return e;
  }

  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }

  bool IsCLIError() const { return is_cli_; }
  const std::string& Message() const { return is_cli_ ? message_ : text_; }
  const std::string& Hint() const { return hint_; }

  // Marks a transport time-out; set by the HTTP wrapper.
  bool IsTimeout() const { return timeout_; }
  Error& SetTimeout(bool timeout) {
    timeout_ = timeout;
    return *this;
  }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  bool is_cli_ = false;
  bool timeout_ = false;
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

}  // namespace lumora

// Returns the error of a failed Status/Result expression from the enclosing function.
#define LUMORA_TRY(expr)                                         \
  do {                                                           \
    if (auto lumora_try_result_ = (expr); !lumora_try_result_) { \
      return ::lumora::Fail(std::move(lumora_try_result_).error()); \
    }                                                            \
  } while (0)

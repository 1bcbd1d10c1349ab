#include "cmd/context.hpp"

#include <ostream>

#include "clierrors/clierrors.hpp"
#include "config/config.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"

namespace lumora::cmd {
namespace {

// The cause on one line: control characters (a server's text may hold
// any) are shown as escapes instead of reaching the terminal, line breaks and
// tabs as \n, \r and \t, the others as \xNN or \u00NN.
constexpr term::Escaping kOneLine{.keep_newline = false,
                                  .keep_tab = false,
                                  .letters = term::Escaping::Letters::kLineBreaks,
                                  .invalid = term::Escaping::Invalid::kKept,
                                  .bidi = false};

}  // namespace

bool PromptsDisabled(const env::Environment& environment) {
  const std::string value = environment.Get("LUMORA_PROMPT_DISABLED");
  return !value.empty() && value != "0";
}

http::Session& Context::Session() {
  if (!session_) {
    session_ = std::make_unique<http::Session>(http::SessionOptions::FromEnvironment(env, err));
  }
  return *session_;
}

Result<config::Config> LoadCredentials(Context& context) {
  return config::Load(context.credentials, context.env, context.dry_run);
}

void PollWarnings::operator()(const Error* failure) {
  if (failure == nullptr) {
    last_cause_.clear();
    return;
  }
  std::string cause = term::Printable(clierrors::Present(*failure).text(), kOneLine);
  if (cause == last_cause_) return;
  err_ << "warning: polling failed: " << cause << " (retrying)\n";
  err_.flush();
  last_cause_ = std::move(cause);
}

}  // namespace lumora::cmd

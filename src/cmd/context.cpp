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
    // Some requests carry the managed runtime's token without the stored
    // credentials being loaded (the model specs).
    secrets.Add(config::ExecTokenFromEnv(env));
    http::SessionOptions options = http::SessionOptions::FromEnvironment(env, err);
    options.secrets = &secrets;
    session_ = std::make_unique<http::Session>(std::move(options));
  }
  return *session_;
}

Result<config::Config> LoadCredentials(Context& context) {
  auto config = config::Load(context.credentials, context.env, context.dry_run);
  if (config) RegisterSecrets(context, *config);
  return config;
}

void RegisterSecrets(Context& context, const config::Config& config) {
  context.secrets.Add(config.api_key);
  context.secrets.Add(config.auth_token);
  context.secrets.Add(config.refresh_token);
}

Error PresentMasked(const Context& context, const Error& error) {
  Error shown = clierrors::Present(error);
  if (context.secrets.Empty()) return shown;
  return Error(context.secrets.Apply(shown.text())).SetKind(shown.kind());
}

void PollWarnings::operator()(const Error* failure) {
  if (failure == nullptr) {
    last_cause_.clear();
    return;
  }
  std::string cause = term::Printable(secrets_.Apply(clierrors::Present(*failure).text()), kOneLine);
  if (cause == last_cause_) return;
  err_ << "warning: polling failed: " << cause << " (retrying)\n";
  err_.flush();
  last_cause_ = std::move(cause);
}

}  // namespace lumora::cmd

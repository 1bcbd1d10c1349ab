#include "cmd/context.hpp"

#include <ostream>

#include "config/config.hpp"
#include "platform/format.hpp"

namespace lumora::cmd {
namespace {

// The cause on one line: control characters (a server's text may hold
// any) are shown as escapes instead of reaching the terminal.
std::string oneLine(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::int32_t rune = format::DecodeRune(text, pos);
    if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if ((rune >= 0 && rune < 0x20) || (rune >= 0x7F && rune < 0xA0)) {
      static const char kHex[] = "0123456789abcdef";
      out += rune < 0x80 ? "\\x" : "\\u00";
      out += kHex[(rune >> 4) & 0xF];
      out += kHex[rune & 0xF];
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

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
  std::string cause = oneLine(failure->text());
  if (cause == last_cause_) return;
  err_ << "warning: polling failed: " << cause << " (retrying)\n";
  err_.flush();
  last_cause_ = std::move(cause);
}

}  // namespace lumora::cmd

#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "cli/flags.hpp"
#include "platform/jq.hpp"
#include "platform/result.hpp"

// --jq: an expression applied to exactly what --output json prints, for the
// commands that have that form.
namespace lumora::cmd {

// Declares --jq/-q on `flags`, bound to `expression`.
void DeclareJqFlag(cli::FlagSet& flags, std::string* expression);

// The output form a command prints in, and the expression it prints through.
class JsonFilter {
 public:
  // Checks --jq against --output and compiles the expression. With --jq the
  // form is json (given or implied), another --output is refused. Called
  // before anything is sent or paid for.
  static Result<JsonFilter> Prepare(const std::string& expression, const std::string& output);

  // The output form: --output's value, or "json" when --jq implies it.
  const std::string& Output() const { return output_; }
  bool Active() const { return program_.has_value(); }

  // Prints `json`, the text --output json prints, through the expression: a
  // string result as text, anything else as compact JSON, one a line, null
  // as an empty line. Without an expression `json` is printed as it is.
  Status Print(std::ostream& out, std::string_view json) const;

  // Has `write` print its JSON form into a buffer, then prints that through
  // the expression; `write`'s own failure comes back after the printing.
  // With `keep_whole` (a result that was paid for), an expression that fails
  // on it leaves the whole JSON printed instead of nothing.
  Status Through(std::ostream& out, const std::function<Status(std::ostream&)>& write,
                 bool keep_whole = false) const;

 private:
  std::string output_;
  std::optional<jq::Program> program_;
};

}  // namespace lumora::cmd

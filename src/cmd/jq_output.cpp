#include "cmd/jq_output.hpp"

#include <sstream>
#include <thread>

#include "platform/http.hpp"

#include "platform/term.hpp"

namespace lumora::cmd {

void DeclareJqFlag(cli::FlagSet& flags, std::string* expression) {
  flags.StringP(expression, "jq", 'q', "",
                "Apply this expression to the JSON output (see lumora help formatting)");
}

Result<JsonFilter> JsonFilter::Prepare(const std::string& expression, const std::string& output) {
  JsonFilter filter;
  filter.output_ = output;
  if (expression.empty()) return filter;
  if (!output.empty() && output != "json") {
    return Fail("--jq works on the JSON output: leave out --output " + output);
  }
  filter.output_ = "json";
  // The library compiles its own builtins with every expression, which takes
  // longer than the start of the command around it. Loading and starting
  // the transfer and TLS libraries meanwhile on this thread takes that much
  // off the way to the first request, and nothing is sent before the
  // expression is known good.
  Status loaded;
  Result<jq::Program> program = Fail("the expression was not compiled");
  std::thread compiler([&] {
    loaded = jq::Load();
    if (loaded) program = jq::Program::Compile(expression);
  });
  http::Warm();
  compiler.join();
  if (!loaded) return Fail(std::move(loaded).error());
  if (!program) return Fail("invalid --jq expression: " + program.error().text());
  filter.program_.emplace(std::move(*program));
  return filter;
}

Status JsonFilter::Print(std::ostream& out, std::string_view json) const {
  if (!program_) {
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    return {};
  }
  Status ran = program_->Run(json, [&out](const jq::Output& result) {
    // A string is printed as text, so what came from outside is made safe
    // for a terminal as every other text is; JSON is escaped by the writer.
    if (result.is_string) {
      out << term::Printable(result.text) << '\n';
    } else {
      out << result.text << '\n';
    }
  });
  out.flush();
  if (!ran) return Fail(Error::Wrap("--jq expression failed: ", ran.error()));
  return {};
}

Status JsonFilter::Through(std::ostream& out, const std::function<Status(std::ostream&)>& write,
                           bool keep_whole) const {
  if (!program_) return write(out);
  std::ostringstream buffer;
  Status written = write(buffer);
  const std::string json = std::move(buffer).str();
  if (!json.empty()) {
    if (Status printed = Print(out, json); !printed) {
      if (!keep_whole) return printed;
      out.write(json.data(), static_cast<std::streamsize>(json.size()));
      out.flush();
      return Fail(Error::CLI(printed.error().text(),
                             "the result was paid for, so it is printed whole above"));
    }
  }
  return written;
}

}  // namespace lumora::cmd

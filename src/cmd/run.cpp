#include <cstdint>
#include <string>
#include <vector>

#include "cmd/commands.hpp"
#include "cmd/flags.hpp"

// The `run` command (Part 5.3).
namespace lumora::cmd {
namespace {

struct RunFlags {
  std::vector<std::string> params;  // one element per --param, taken whole
  std::string output;
  std::int64_t timeout = 600;  // seconds
};
RunFlags run_flags;

constexpr const char* kRunLong =
    "Submit a generation request and poll until the output is ready.\n"
    "\n"
    "Parameters are passed as --param key=value pairs (repeatable).\n"
    "Nested object fields use dot notation: --param camera_control.type=simple\n"
    "Array fields use a JSON string: --param content='[{\"type\":\"text\",\"text\":\"hello\"}]'\n"
    "\n"
    "Values are coerced to the type declared in the model spec\n"
    "(string / int / float / boolean / array). Enum and range constraints\n"
    "are validated before the request is sent.\n"
    "\n"
    "Exit codes:\n"
    "  0   task succeeded\n"
    "  1   error (validation, network, API, timeout)";

constexpr const char* kRunExample =
    "  lumora run kling_v2_6_i2v --param image=https://example.com/cat.jpg\n"
    "  lumora run seedance_2_0 --param prompt=\"a cat running\" --param duration=5\n"
    "  lumora run kling_v2_6_i2v --param mode=pro --output url\n"
    "  lumora run seedance_2_0 --param mode=pro --output json";

// `run <model_id>`: reads run_flags and DryRun(); args[0] is the model ID.
Status runRun(cli::Command& command, const std::vector<std::string>& /*args*/) {
  return NotAvailableYet(command);
}

}  // namespace

std::unique_ptr<cli::Command> NewRunCommand() {
  auto run =
      std::make_unique<cli::Command>("run <model_id>", "Run a model and wait for the result");
  run->SetLong(kRunLong).SetExample(kRunExample).SetArgs(cli::ExactArgs(1)).SetHandler(runRun);
  cli::FlagSet& flags = run->Flags();
  flags.StringArray(&run_flags.params, "param", {}, "Parameter as key=value (repeatable)");
  flags.String(&run_flags.output, "output", "",
               "Output format: url (URLs only), json (full response)");
  flags.Int(&run_flags.timeout, "timeout", 600,
            "Maximum seconds to wait for result (default 10 minutes)");
  return run;
}

}  // namespace lumora::cmd

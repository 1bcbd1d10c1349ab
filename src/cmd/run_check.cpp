/*
 * Implements `run --check` and the --max-cost limit. Both take an expected cost from the task
 * journal: expectedCost looks up the highest recorded cost for the resolved model ID, and
 * CheckExpectedCost compares that cost with the parsed limit. CheckRun walks the same steps as a
 * real run up to the request body: credentials, save directory, parameters, spec and file
 * parameters. It only measures @path files, never uploads them. It prints the body on standard
 * output and then reports and enforces the cost on standard error.
 */
#include "cmd/run_check.hpp"

#include <sys/stat.h>

#include <fstream>
#include <optional>

#include "clierrors/clierrors.hpp"
#include "cmd/cost.hpp"
#include "config/config.hpp"
#include "generation/client.hpp"
#include "generation/file_inputs.hpp"
#include "generation/params.hpp"
#include "images/client.hpp"
#include "models/aliases.hpp"
#include "models/service.hpp"
#include "platform/format.hpp"
#include "platform/term.hpp"
#include "work/paid_work.hpp"
#include "work/param_check.hpp"

namespace lumora::cmd {
namespace {

// Empty when the journal holds no cost for the resolved ID, which both callers treat as an unknown
// cost rather than an error.
std::optional<money::Decimal> expectedCost(Context& context, const std::string& resolved) {
  const auto highest = HighestCosts(context);
  const auto found = highest.find(resolved);
  if (found == highest.end()) return std::nullopt;
  return found->second;
}

// The first bytes of a file, enough to tell its media type.
std::string headOf(const std::string& path) {
  // A missing or unreadable file gives an empty string, because gcount stays 0 and the buffer is
  // cut to zero bytes. A 10-byte file gives its 10 bytes, and a larger file gives its first 64.
  std::ifstream file(path, std::ios::binary);
  std::string head(64, '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(file.gcount()));
  return head;
}

void printExpected(Context& context, const std::string& typed, const std::string& resolved) {
  if (auto expected = expectedCost(context, resolved)) {
    context.err << "Expected cost: " << expected->Text() << " (the highest recorded for "
                << term::Printable(typed) << " in the task journal)\n";
  } else {
    context.err << "Expected cost: not known (no task of " << term::Printable(typed)
                << " with a cost in the task journal)\n";
  }
}

}  // namespace

// Example: --max-cost 0.50 against a highest recorded cost of 0.60 fails, while against exactly
// 0.50 it passes, since only a strictly larger cost is refused.
Status CheckExpectedCost(Context& context, const std::string& typed, const std::string& max_cost) {
  if (max_cost.empty()) return {};
  auto most = ParseMaxCost(max_cost);
  if (!most) return Fail(std::move(most).error());
  const auto expected = expectedCost(context, models::ResolveModelID(typed));
  // An unknown cost does not block, so the first costed task of a model always goes through with
  // only this warning.
  if (!expected) {
    context.err << "warning: the cost of " << term::Printable(typed)
                << " is not known yet (no task of it with a cost in the task journal); "
                   "--max-cost cannot be checked before this task\n";
    context.err.flush();
    return {};
  }
  if (*most < *expected) {
    return Fail(Error::CLI("the expected cost of " + typed + " is " + expected->Text() +
                               " (the highest recorded in the task journal), above --max-cost " +
                               most->Text() + "; nothing was submitted",
                           "Raise --max-cost, or run without it"));
  }
  return {};
}

Status CheckRun(Context& context, const RunCheckRequest& request) {
  const std::string& typed = request.typed;
  const std::string resolved = models::ResolveModelID(typed);
  // Parsed early so a malformed amount fails before credentials or the spec are fetched, although
  // CheckExpectedCost parses it again at the end.
  if (!request.max_cost.empty()) LUMORA_TRY(ParseMaxCost(request.max_cost));
  // The key is required even though nothing is sent, because the spec fetch and SubmitRequest
  // below are made with it.
  auto config = LoadCredentials(context);
  if (!config) return Fail(std::move(config).error());
  LUMORA_TRY(clierrors::CheckAPIKey(config->api_key));
  if (!request.save_dir.empty()) LUMORA_TRY(work::CheckSaveDir(request.save_dir));
  auto flat = generation::ParseParams(request.params);
  if (!flat) return Fail(std::move(flat).error());

  // Image-proxy models need no spec: the proxy request text is the whole body that gets checked.
  if (images::SupportsSyncModel(resolved)) {
    auto image = images::RequestFromParams(typed, *flat);
    if (!image) return Fail(std::move(image).error());
    context.out << images::RequestText(*image) << "\n";
    context.out.flush();
    printExpected(context, typed, resolved);
    return CheckExpectedCost(context, typed, request.max_cost);
  }

  auto spec = models::GetSpec(models::NewClient(context.Session(), context.env), typed);
  if (!spec) return Fail(std::move(spec).error());
  const std::vector<models::ModelParam> none;
  const std::vector<models::ModelParam>& declared = spec->parameters ? *spec->parameters : none;
  auto params = generation::ValidateAndCoerce(typed, *flat, declared);
  if (!params) return Fail(std::move(params).error());
  // A check is strict: a name the spec does not know is what it is for.
  for (const auto& unknown : work::FindUnknownParams(*flat, declared)) {
    // The loop refuses on the first unknown name, whereas a real run only warns unless
    // --strict-params is given.
    return Fail(work::UnknownParamText(unknown, typed, /*refused=*/true));
  }
  LUMORA_TRY(work::CheckFileParams(*params, declared));
  for (const auto& input : generation::FindFileInputs(*params, declared).uploads) {
    struct stat info {};
    // A file that stat cannot read is shown as 0 bytes rather than failing. The size is only
    // reported here, and the type is left out when sniffing finds none.
    const auto size = ::stat(input.path.c_str(), &info) == 0 ? info.st_size : 0;
    std::string type = generation::SniffMediaType(headOf(input.path));
    context.err << "File " << term::Printable(input.name) << ": " << term::Printable(input.path)
                << ", " << size << " bytes" << (type.empty() ? "" : ", " + type)
                << "; uploaded when the task is submitted, its address sent in place of @"
                << term::Printable(input.path) << "\n";
  }
  const generation::Client client(config->api_key, context.Session(), context.env);
  // Builds the body a submission would send, without sending it.
  auto submit = client.SubmitRequest(spec->api.endpoint, resolved, *params);
  if (!submit) return Fail(std::move(submit).error());
  context.out << submit->body << "\n";
  context.out.flush();
  printExpected(context, typed, resolved);
  // The body and the cost are printed before the limit is applied, so a check over the limit still
  // shows both.
  LUMORA_TRY(CheckExpectedCost(context, typed, request.max_cost));
  context.err << "Checked: nothing was submitted\n";
  context.err.flush();
  return {};
}

}  // namespace lumora::cmd

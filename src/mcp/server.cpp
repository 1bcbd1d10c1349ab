/*
 * Runs the tool server over a pair of file descriptors. serve reads input in chunks, LineReader
 * splits it into messages, and handleLine routes each one to notification or request handling.
 * Quick tools reply at once; generate, wait_task and generate_image instead leave a Call in the
 * calls map, keyed by the request id's JSON text, and advance steps it every loop turn until it
 * replies. The HTTP session, error stream, journal and budget are made on first use and shared by
 * all calls, as are the task counter and the request_id map that guard against paying twice.
 */
#include "mcp/server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <optional>
#include <ostream>
#include <vector>

#include "clierrors/clierrors.hpp"
#include "generation/client.hpp"
#include "generation/params.hpp"
#include "images/client.hpp"
#include "images/executor.hpp"
#include "mcp/protocol.hpp"
#include "mcp/tools.hpp"
#include "models/aliases.hpp"
#include "models/client.hpp"
#include "models/service.hpp"
#include "money/budget.hpp"
#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/mime.hpp"
#include "platform/url.hpp"
#include "work/paid_work.hpp"
#include "work/param_check.hpp"
#include "work/task_journal.hpp"
#include "work/task_result.hpp"

namespace lumora::mcp {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long one upload of an `@path` file may take, as `run` allows by default.
constexpr std::int64_t kUploadTimeoutSeconds = 600;

// Saved files larger than this are described without their digest.
constexpr std::size_t kMaxDigestBytes = std::size_t{1} << 30;

// A tool's answer: structured content (also sent as text) or an error text.
struct ToolResult {
  json structured;    // null: none
  std::string error;  // non-empty: an isError result with this text
  // Items appended after the main text item, such as resource links and inline images.
  json extra_content = json::array();
};

// An error can still carry structured data, which replyTool then sends as a second text item;
// finishWait does this for a failed task.
ToolResult toolError(std::string text, json structured = nullptr) {
  ToolResult result;
  result.error = std::move(text);
  result.structured = std::move(structured);
  return result;
}

// The argument checks of tools/call; an error names the argument.
struct Args {
  // Borrowed: an Args must not outlive the arguments object it checks.
  const json& args;
  // Only the first problem is kept, so the caller reports one argument at a time. Later checks
  // still run and return their values.
  std::string problem;

  // A missing or null argument gives nullopt, and a required one also records a problem. An empty
  // required string records a problem, but its value is still returned.
  std::optional<std::string> String(const char* name, bool required) {
    auto found = args.find(name);
    if (found == args.end() || found->is_null()) {
      if (required && problem.empty()) problem = std::string("missing argument ") + name;
      return std::nullopt;
    }
    if (!found->is_string()) {
      if (problem.empty()) problem = std::string("argument ") + name + " must be a string";
      return std::nullopt;
    }
    if (required && found->get_ref<const std::string&>().empty() && problem.empty()) {
      problem = std::string("argument ") + name + " must not be empty";
    }
    return found->get<std::string>();
  }

  // Integers and floats with no fraction both count: 30.0 passes as 30, while 30.5 fails. The
  // bounds are inclusive and compared as doubles.
  std::optional<std::int64_t> Int(const char* name, std::int64_t lowest, std::int64_t highest) {
    auto found = args.find(name);
    if (found == args.end() || found->is_null()) return std::nullopt;
    double value = 0;
    if (found->is_number_integer() || found->is_number_unsigned()) {
      value = found->get<double>();
    } else if (found->is_number_float() &&
               found->get<double>() == std::trunc(found->get<double>())) {
      value = found->get<double>();
    } else {
      if (problem.empty()) problem = std::string("argument ") + name + " must be an integer";
      return std::nullopt;
    }
    if (value < static_cast<double>(lowest) || value > static_cast<double>(highest)) {
      if (problem.empty()) {
        problem = std::string("argument ") + name + " must be from " + std::to_string(lowest) +
                  " to " + std::to_string(highest);
      }
      return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
  }
};

// What a wait returns: the task as the tools show it.
json taskJson(const generation::TaskStatus& task, const std::string& task_id) {
  // The server's own id wins when it is present; a task whose status is not yet known shows as
  // pending.
  json out = {{"task_id", task.id.empty() ? task_id : task.id},
              {"status", task.status.empty() ? "pending" : task.status}};
  if (!task.model.empty()) out["model"] = task.model;
  // Progress appears only once it is positive; zero means none was reported.
  if (task.progress > 0) out["progress"] = task.progress;
  json outputs = json::array();
  for (const auto& group : task.output) {
    // Output groups without content and items without a URL are skipped, so outputs lists only
    // items that can be fetched.
    if (!group.content) continue;
    for (const auto& item : *group.content) {
      if (item.url.empty()) continue;
      json one = {{"url", item.url}};
      if (!item.type.empty()) one["type"] = item.type;
      outputs.push_back(std::move(one));
    }
  }
  if (!outputs.empty()) out["outputs"] = std::move(outputs);
  if (task.error) out["error"] = task.error->message;
  return out;
}

// Each byte other than a letter, digit or / - _ . ~ is percent-encoded in uppercase hex. A space,
// 0x20, gives 2 from c >> 4 and 0 from c & 15, so it becomes %20.
std::string fileURI(const std::string& path) {
  std::string uri = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 15];
    }
  }
  return uri;
}

// Only a dot after the last slash starts an extension, and the dot is kept. /a.b/c gives an empty
// string; /a/c.png gives .png.
std::string extensionOf(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

// Size and digest of a saved file; the content too when it is small.
struct FileFacts {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::string small_content;
};

// Reads at most kMaxDigestBytes. A read error fails with its own error, and a file that vanished
// fails with "PATH is gone". A digest that cannot be made only leaves sha256 empty. Content is
// kept only up to inline_below bytes, so finishWait's 0 keeps none.
Result<FileFacts> factsOf(const std::string& path, std::size_t inline_below) {
  auto data = fs::ReadRegularFile(path, kMaxDigestBytes);
  if (!data) return Fail(std::move(data).error());
  if (!*data) return Fail(path + " is gone");
  FileFacts facts;
  facts.bytes = (*data)->size();
  auto digest = crypto::SHA256Hex(**data);
  if (digest) facts.sha256 = std::move(*digest);
  if ((*data)->size() <= inline_below) facts.small_content = std::move(**data);
  return facts;
}

}  // namespace

// Holds all server state. Transfer callbacks only store their answer in a Call; advance acts on it
// later, on the serve loop.
struct Server::Impl {
  ServerDeps deps;
  ServerOptions options;
  // Set by Serve before serve runs; every send writes here.
  int out_fd = 1;
  // Set once a write fails for good; the loop checks it and stops.
  bool output_gone = false;
  Negotiation negotiation;
  // Made on first use: a server that is only asked what it offers
  // starts as fast as the quickest command.
  http::Session* session_ = nullptr;
  std::ostream* err_ = nullptr;
  std::optional<work::TaskJournal> journal_;
  // Counts the tasks and picture generations this server started, checked by overLimit for
  // --max-tasks. It never goes down.
  std::int64_t tasks_created = 0;
  std::optional<money::Budget> budget_;         // --max-cost, see budget()
  std::map<std::string, std::string> budgeted;  // task ID -> its model, while it reserves
  std::map<std::string, std::string> requests;  // request_id -> task ID, this run
  // Numbers picture file stems, so two generations in the same second still get different names.
  std::uint64_t pictures_made = 0;

  // One tools/call still going: a wait for a task, or a picture generation.
  struct Call {
    // The request id to answer with; its dump() is the key in calls.
    json id;
    bool per_request = false;
    std::optional<json> progress_token;
    bool picture = false;
    // Set by notifications/cancelled for a picture: it is still saved, but no reply is sent.
    bool cancelled = false;
    // A wait.
    std::string task_id;
    std::string poll_url;  // empty: the lookup URL
    std::string save_dir;
    std::string typed_model,
        resolved_model;           // the model as the caller named it, and its backend form
    json extra = json::object();  // members added to the task's JSON (request_id, reused)
    Clock::time_point deadline;
    Clock::time_point next_poll;
    Clock::time_point next_progress;
    http::Transfer poll;
    bool polling = false;
    // Set by the transfer callback and consumed by advanceWait, so answers are handled on the loop
    // rather than inside the callback.
    std::optional<Result<http::Response>> answer;
    // The newest known state of the task, reported at the deadline and on completion. generate
    // seeds it from the submission answer.
    generation::TaskStatus last;
    // The last progress value sent, kept so each notification reports a strictly larger one.
    double progress_sent = 0;
    std::string last_warning;  // told once until polls succeed again
    // A picture.
    std::string picture_dir;
    std::string unsaved_dir;
    http::Transfer generation;
    // Filled by the generation callback; advancePicture does nothing until it is set.
    std::optional<Result<images::GenerateResponse>> pictures;
    std::string budget_key;  // a picture under --max-cost: what it reserves
  };
  // The Calls are held through shared_ptr so callbacks can hold weak_ptrs and do nothing once a
  // call was erased.
  std::map<std::string, std::shared_ptr<Call>> calls;  // by the request ID's JSON text

  Impl(ServerDeps d, ServerOptions o) : deps(std::move(d)), options(std::move(o)) {}

  // Made on first use, so a server that only answers initialize or tools/list never builds a
  // session. serve also tests session_ directly to choose how to wait.
  http::Session& session() {
    if (session_ == nullptr) session_ = &deps.session();
    return *session_;
  }
  std::ostream& err() {
    if (err_ == nullptr) err_ = &deps.err();
    return *err_;
  }
  // The journal writes its warnings to err(), so err() is made first. The journal then lives as
  // long as the server.
  work::TaskJournal& journal() {
    if (!journal_) journal_.emplace(deps.environment, deps.clock, err());
    return *journal_;
  }

  // The budget of --max-cost, made on first use with what the journal knows
  // of each model's cost; null without --max-cost.
  money::Budget* budget() {
    // Without --max-cost there is no budget, and every overBudget check passes.
    if (!options.max_cost) return nullptr;
    if (!budget_) {
      budget_.emplace(*options.max_cost, money::Decimal());
      // Each journal task gives Seen its resolved model and cost text. A journal that cannot be
      // read leaves the budget without history rather than failing the call.
      if (auto listing = journal().Read()) {
        for (const auto& task : listing->tasks) {
          budget_->Seen(models::ResolveModelID(task.model), task.cost);
        }
      }
    }
    return &*budget_;
  }

  // --- Output ---------------------------------------------------------------

  void send(const json& message) { sendLine(Serialize(message)); }

  // Writes the whole line. It retries on EINTR, and on EAGAIN it waits for the descriptor to
  // accept more. A partial write continues from where it stopped, so a line goes out whole unless
  // the descriptor fails.
  void sendLine(std::string line) {
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(out_fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollOut();
          continue;
        }
        output_gone = true;  // the client is gone: the server ends as at the end of its input
        return;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Waits up to a second for the output to drain. sendLine retries the write either way, so a
  // timeout only loops.
  void pollOut() {
    pollfd one{out_fd, POLLOUT, 0};
    ::poll(&one, 1, 1000);
  }

  // Results under the per-request revision carry resultType "complete"; handshake results go out
  // unchanged.
  json stamp(json result, bool per_request) {
    if (per_request) result["resultType"] = "complete";
    return result;
  }

  void reply(const json& id, json result, bool per_request) {
    send(ResultMessage(id, stamp(std::move(result), per_request)));
  }

  // An error result puts the error text first and adds the structured data, if any, only as text.
  // A success sends the structured data twice, as text and as structuredContent. Extra items
  // follow in both cases.
  void replyTool(const json& id, ToolResult result, bool per_request) {
    json answer;
    json content = json::array();
    if (!result.error.empty()) {
      content.push_back({{"type", "text"}, {"text", result.error}});
      answer["isError"] = true;
      if (!result.structured.is_null()) {
        content.push_back({{"type", "text"}, {"text", Serialize(result.structured)}});
      }
    } else {
      content.push_back({{"type", "text"}, {"text", Serialize(result.structured)}});
      answer["structuredContent"] = result.structured;
    }
    for (auto& item : result.extra_content) content.push_back(std::move(item));
    answer["content"] = std::move(content);
    reply(id, std::move(answer), per_request);
  }

  // --- Messages -------------------------------------------------------------

  void handleLine(const LineReader::Line& line) {
    // An oversized line was never read, so its error is sent with id null.
    if (line.oversized) {
      send(ErrorMessage(nullptr, kInvalidRequest,
                        "Invalid Request: message larger than " +
                            std::to_string(kMaxMessageBytes >> 20) + " MiB"));
      return;
    }
    // Lines of only spaces, tabs or CR are skipped rather than answered as parse errors.
    if (line.text.find_first_not_of(" \t\r") == std::string::npos) return;  // blank line
    Message message = ReadMessage(line.text);
    switch (message.kind) {
      case Message::Kind::kInvalid:
        send(ErrorMessage(message.id, message.code, message.error));
        return;
      case Message::Kind::kResponse:
        return;  // the server sends no requests of its own
      case Message::Kind::kNotification:
        notification(message);
        return;
      case Message::Kind::kRequest:
        request(message);
        return;
    }
  }

  // Only cancellations are acted on. Every other notification, notifications/initialized among
  // them, needs nothing.
  void notification(const Message& message) {
    if (message.method != "notifications/cancelled") return;
    if (!message.params.is_object()) return;
    auto id = message.params.find("requestId");
    if (id == message.params.end()) return;
    // Calls are keyed by the id's dump(), so a cancellation for the integer 7 matches only a
    // request whose id was 7, not "7".
    auto found = calls.find(id->dump());
    if (found == calls.end()) return;
    // The wait ends and nothing more is sent for it; the task itself goes on.
    if (found->second->polling) session().Cancel(found->second->poll);
    if (found->second->picture) {
      // The pictures are paid for: they are still saved when they arrive,
      // and nothing is answered.
      found->second->cancelled = true;
      return;
    }
    // Erasing drops the map's shared owner, so any transfer callback that still fires finds its
    // weak_ptr expired.
    calls.erase(found);
  }

  // A request id that is still in flight is refused: calls are keyed by it, and the first call
  // could then not be told apart.
  void request(const Message& message) {
    const std::string& method = message.method;
    if (calls.contains(message.id.dump())) {
      send(ErrorMessage(message.id, kInvalidRequest, "Invalid Request: id already in use"));
      return;
    }
    if (method == "initialize") {
      // The first answer an agent waits for: written as text, since building
      // it as a document would cost more than the rest of the start-up.
      const std::string version = negotiation.Initialize(message.params);
      // Serialize encodes the id, version and strings as JSON text, so the hand-built line stays
      // valid JSON.
      sendLine(
          R"({"jsonrpc":"2.0","id":)" + Serialize(message.id) + R"(,"result":{"protocolVersion":)" +
          Serialize(version) +
          R"(,"capabilities":{"tools":{"listChanged":false},"logging":{}},"serverInfo":{"name":"lumora","version":)" +
          Serialize(options.version) + R"(},"instructions":)" + Serialize(instructions()) + "}}");
      return;
    }
    // Every other method passes Negotiation first. Its verdict also decides whether results carry
    // resultType.
    const Negotiation::Verdict verdict = negotiation.Check(method, message.params);
    if (!verdict.ok) {
      send(ErrorMessage(message.id, verdict.code, verdict.message, verdict.data));
      return;
    }
    const bool modern = verdict.per_request;
    if (method == "ping") {
      reply(message.id, json::object(), modern);
    } else if (method == "logging/setLevel") {
      reply(message.id, json::object(), modern);
    } else if (method == "server/discover") {
      json result = {{"supportedVersions", Negotiation::Supported()},
                     {"capabilities", {{"tools", {{"listChanged", false}}}}},
                     {"instructions", instructions()},
                     {"ttlMs", 0},
                     {"cacheScope", "public"},
                     {"_meta", {{kMetaServerInfo, serverInfo()}}}};
      reply(message.id, std::move(result), true);
    } else if (method == "tools/list") {
      json result = {{"tools", ToolList()}};
      // ttlMs and cacheScope exist only in the per-request revision.
      if (modern) {
        result["ttlMs"] = 0;
        result["cacheScope"] = "public";
      }
      reply(message.id, std::move(result), modern);
    } else if (method == "tools/call") {
      toolsCall(message, modern);
    } else {
      send(ErrorMessage(message.id, kMethodNotFound, "Method not found: " + method));
    }
  }

  json serverInfo() const { return {{"name", "lumora"}, {"version", options.version}}; }

  static std::string instructions() {
    return "Generation tasks take minutes: generate and wait_task wait at most 50 seconds, then "
           "return the task as running; call wait_task with its task_id. Never call generate "
           "again for a running task: each call is paid. Give request_id to make generate safe "
           "to retry.";
  }

  // Tools that finish at once reply here. Those returning nullopt have filled the Call and are
  // registered, so advance can finish them later.
  void toolsCall(const Message& message, bool modern) {
    const json& params = message.params;
    auto name = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string()) {
      send(
          ErrorMessage(message.id, kInvalidParams, "Invalid params: tools/call needs a tool name"));
      return;
    }
    const std::string tool = name->get<std::string>();
    if (!IsTool(tool)) {
      send(ErrorMessage(message.id, kInvalidParams, "Invalid params: unknown tool " + tool));
      return;
    }
    // Absent or null arguments act as an empty object, so each tool reports its own missing
    // arguments.
    static const json no_args = json::object();
    const json* args = &no_args;
    if (auto given = params.find("arguments"); given != params.end() && !given->is_null()) {
      if (!given->is_object()) {
        send(ErrorMessage(message.id, kInvalidParams,
                          "Invalid params: arguments must be an object"));
        return;
      }
      args = &*given;
    }
    auto call = std::make_shared<Call>();
    call->id = message.id;
    call->per_request = modern;
    // Kept so that waits can send progress notifications to this token.
    call->progress_token = ProgressToken(params);
    std::optional<ToolResult> now;
    if (tool == "list_models")
      now = listModels(*args);
    else if (tool == "get_model")
      now = getModel(*args);
    else if (tool == "generate")
      now = generate(*args, call);
    else if (tool == "wait_task")
      now = waitTask(*args, call);
    else if (tool == "get_task")
      now = getTask(*args);
    else if (tool == "list_tasks")
      now = listTasks(*args);
    else if (tool == "generate_image")
      now = generateImage(*args, call);
    if (now) {
      replyTool(message.id, std::move(*now), modern);
      return;
    }
    // Reached only when a tool returned nullopt; the call now waits for advance.
    calls.emplace(message.id.dump(), call);
  }

  std::string present(const Error& error) const { return deps.present(error); }

  ToolResult badArgs(const std::string& problem) {
    return toolError("Invalid arguments: " + problem);
  }

  // --- The lookups ------------------------------------------------------------

  ToolResult listModels(const json& args) {
    Args a{args, {}};
    const auto category = a.String("category", false);
    if (!a.problem.empty()) return badArgs(a.problem);
    const models::Client client = models::NewClient(session(), deps.environment);
    json list = json::array();
    std::int64_t total = 0;
    constexpr std::int64_t kPageSize = 100;
    // At most 50 pages of 100 models are fetched. The loop stops at an empty page or at
    // total_pages, and any page error fails the whole listing.
    for (std::int64_t page = 1; page <= 50; ++page) {
      auto answer = models::List(client, page, kPageSize, category.value_or(""), "");
      if (!answer) return toolError(present(answer.error()));
      // total is the service's count, which can be larger than the list when the page cap stops
      // the loop early.
      total = answer->total;
      if (!answer->models || answer->models->empty()) break;
      for (const auto& model : *answer->models) {
        json one = {{"id", model.id},
                    {"name", model.name},
                    {"type", model.type},
                    {"description", model.description}};
        if (model.input_modalities) one["input_modalities"] = *model.input_modalities;
        if (model.output_modalities) one["output_modalities"] = *model.output_modalities;
        list.push_back(std::move(one));
      }
      if (answer->total_pages <= page) break;
    }
    ToolResult result;
    result.structured = {{"models", std::move(list)}, {"total", total}};
    return result;
  }

  ToolResult getModel(const json& args) {
    Args a{args, {}};
    const auto model = a.String("model_id", true);
    if (!a.problem.empty()) return badArgs(a.problem);
    auto spec = models::GetSpec(models::NewClient(session(), deps.environment), *model);
    if (!spec) return toolError(present(spec.error()));
    // Lets a spec without parameters still produce a schema, from an empty list.
    const std::vector<models::ModelParam> none;
    ToolResult result;
    result.structured = {
        {"model_id", spec->model_id},
        {"name", spec->name},
        {"vendor", spec->vendor},
        {"type", spec->type},
        {"params_schema", ParamsSchema(spec->parameters ? *spec->parameters : none)},
        {"usage_notes", spec->agent_prompt}};
    return result;
  }

  ToolResult listTasks(const json& args) {
    Args a{args, {}};
    // limit runs from 1 to 1000 and defaults to 20 below. It counts only the tasks that pass the
    // status filter.
    const auto limit = a.Int("limit", 1, 1000);
    const auto status = a.String("status", false);
    if (!a.problem.empty()) return badArgs(a.problem);
    if (!journal().Enabled()) return toolError("the task journal is off: LUMORA_NO_JOURNAL=1");
    auto listing = journal().Read();
    if (!listing) return toolError("cannot read the task journal: " + listing.error().text());
    json tasks = json::array();
    for (const auto& task : listing->tasks) {
      // The journal lists tasks newest first, so stopping here keeps the newest matching tasks.
      if (tasks.size() >= static_cast<std::size_t>(limit.value_or(20))) break;
      // An empty status acts as no filter.
      if (status && !status->empty() && task.status != *status) continue;
      json one = {{"task_id", task.id},
                  {"model", task.model},
                  {"status", task.status},
                  {"submitted_at", task.submitted_at},
                  {"urls", task.urls}};
      if (task.updated_at != 0) one["updated_at"] = task.updated_at;
      if (!task.request_id.empty()) one["request_id"] = task.request_id;
      tasks.push_back(std::move(one));
    }
    ToolResult result;
    result.structured = {{"tasks", std::move(tasks)}};
    return result;
  }

  // Fails when no API key can be had. The client is built anew each time, over the one shared
  // session.
  Result<generation::Client> taskClient() {
    auto key = deps.api_key();
    if (!key) return Fail(std::move(key).error());
    return generation::Client(*key, session(), deps.environment);
  }

  ToolResult getTask(const json& args) {
    Args a{args, {}};
    const auto task_id = a.String("task_id", true);
    if (!a.problem.empty()) return badArgs(a.problem);
    auto client = taskClient();
    if (!client) return toolError(present(client.error()));
    auto task = client->GetTask(*task_id);
    if (!task) return toolError(present(task.error()));
    // A lookup records what was learnt and may end a budget reservation, just as a wait does.
    journal().Learnt(*task);
    settle(*task);
    ToolResult result;
    result.structured = taskJson(*task, *task_id);
    return result;
  }

  // --- Paid work --------------------------------------------------------------

  std::optional<ToolResult> overLimit() const {
    // A negative --max-tasks means no limit. With --max-tasks 3 and three tasks already made, the
    // fourth is refused before anything is sent.
    if (options.max_tasks >= 0 && tasks_created >= options.max_tasks) {
      return toolError("refused: this server has created " + std::to_string(tasks_created) +
                       " tasks, the most that --max-tasks " + std::to_string(options.max_tasks) +
                       " allows; nothing was submitted");
    }
    return std::nullopt;
  }

  // A paid call that --max-cost does not allow now.
  std::optional<ToolResult> overBudget(const std::string& key, const std::string& typed) {
    money::Budget* budget = this->budget();
    if (budget == nullptr) return std::nullopt;
    switch (budget->Admit(key)) {
      case money::Budget::Verdict::kGo:
        return std::nullopt;
      case money::Budget::Verdict::kWait:
        return toolError("refused for now: a task of " + typed +
                         " is running and its cost is not known yet; under --max-cost one such "
                         "task runs at a time. Call again once it has finished; nothing was "
                         "submitted");
      case money::Budget::Verdict::kStop:
        break;
    }
    // For kStop the refusal shows the limit, what was spent, what running tasks reserve, and this
    // model's expected cost when the budget knows it.
    const auto expected = budget->Expected(key);
    return toolError("refused: --max-cost " + budget->Most().Text() + " would be passed (spent " +
                     budget->Spent().Text() + ", running tasks expected to cost " +
                     budget->Reserved().Text() + ", this one " +
                     (expected ? expected->Text() : std::string("not known")) +
                     "); nothing was submitted");
  }

  // A task's reservation ends once it is final; its cost counts as spent.
  void settle(const generation::TaskStatus& task) {
    // Only final statuses of tasks this server reserved for are settled. Other tasks, such as ones
    // reached through wait_task from earlier runs, change nothing.
    if (!budget_ || !journal::IsFinal(task.status)) return;
    const auto found = budgeted.find(task.id);
    if (found == budgeted.end()) return;
    // A status without usage passes an empty cost text.
    budget_->Ended(found->second, task.usage ? task.usage->cost : "");
    budgeted.erase(found);
  }

  // The order of steps is: arguments, save_dir, request_id reuse, --max-tasks, model resolution,
  // budget, spec and parameter checks, uploads, budget again, then the one submission. Every
  // refusal before SubmitOnce leaves nothing sent.
  std::optional<ToolResult> generate(const json& args, const std::shared_ptr<Call>& call) {
    Args a{args, {}};
    const auto typed = a.String("model_id", true);
    const auto request_id = a.String("request_id", false);
    const auto wait = a.Int("wait_seconds", 0, kMaxWaitSeconds);
    const auto save_dir = a.String("save_dir", false);
    const auto params = args.find("params");
    // Checked only when the other arguments passed, so that one problem is reported.
    if (a.problem.empty() && (params == args.end() || !params->is_object())) {
      a.problem = "params must be an object of the model's parameters";
    }
    if (!a.problem.empty()) return badArgs(a.problem);
    if (save_dir && !save_dir->empty()) {
      if (auto checked = work::CheckSaveDir(*save_dir); !checked)
        return toolError(present(checked.error()));
    }
    call->save_dir = save_dir.value_or("");
    const auto seconds = std::chrono::seconds(wait.value_or(kDefaultWaitSeconds));

    // A request already made answers with its task and sends nothing.
    if (request_id && !request_id->empty()) {
      std::string known;
      if (auto found = requests.find(*request_id); found != requests.end()) {
        // An empty entry marks a submission whose answer was lost. It is refused rather than
        // retried, since a task may exist.
        if (found->second.empty()) {
          return toolError("a submission with request_id " + *request_id +
                           " was sent and never answered: it may have created a task, so it is "
                           "not sent again; look for the task with list_tasks");
        }
        known = found->second;
      }
      if (known.empty()) {
        // A journal that cannot be read refuses the call, so the same request is never sent
        // without the lookup.
        auto recorded = journal().FindRequest(*request_id);
        if (!recorded) {
          return toolError("cannot read the task journal to look request_id up: " +
                           recorded.error().text() + "; nothing was submitted");
        }
        if (*recorded) known = (*recorded)->id;
      }
      if (!known.empty()) {
        auto client = taskClient();
        if (!client) return toolError(present(client.error()));
        call->extra = {{"request_id", *request_id}, {"reused", true}};
        // With an empty poll URL, the wait begins with an immediate lookup by task id.
        startWait(call, known, "", seconds);
        return std::nullopt;
      }
    } else if (request_id && request_id->empty()) {
      // A request_id given as an empty string is refused; only a missing one means none.
      return badArgs("request_id must not be empty");
    }
    if (auto refused = overLimit()) return refused;

    auto client = taskClient();
    if (!client) return toolError(present(client.error()));
    const std::string resolved = models::ResolveModelID(*typed);
    // Models that answer at once have no task to wait for, so they are sent to generate_image
    // instead.
    if (images::SupportsSyncModel(resolved)) {
      return toolError(*typed + " makes pictures at once, without a task: use generate_image");
    }
    // Checked before the spec is fetched, so a refusal costs no network call.
    if (auto refused = overBudget(resolved, *typed)) return refused;
    auto spec = models::GetSpec(models::NewClient(session(), deps.environment), *typed);
    if (!spec) return toolError(present(spec.error()));
    auto flat = FlattenParams(*params);
    if (!flat) return toolError(present(flat.error()));
    const std::vector<models::ModelParam> none;
    const auto& declared = spec->parameters ? *spec->parameters : none;
    auto coerced = generation::ValidateAndCoerce(*typed, *flat, declared);
    if (!coerced) return toolError(present(coerced.error()) + "\nNothing was submitted.");
    // An agent can correct a name at once; a name the spec does not know is
    // refused rather than dropped from a paid request.
    if (const auto unknown = work::FindUnknownParams(*flat, declared); !unknown.empty()) {
      return toolError(work::UnknownParamText(unknown.front(), *typed, /*refused=*/true) +
                       "\nNothing was submitted.");
    }
    auto key = deps.api_key();
    if (!key) return toolError(present(key.error()));
    // File parameters given as `@path` are uploaded before submission, each allowed up to
    // kUploadTimeoutSeconds. A failed upload stops the call before any submission.
    if (auto uploaded = work::UploadFileParams(session(), deps.environment, err(), *key,
                                               kUploadTimeoutSeconds, *coerced, declared);
        !uploaded) {
      return toolError(present(uploaded.error()));
    }
    // The budget is checked again: uploads take time, and other calls run meanwhile.
    if (auto refused = overBudget(resolved, *typed)) return refused;
    // The outcome kind is kCreated, kUnknown (the answer was lost), or anything else, which is
    // treated as a failed submission below.
    generation::SubmitOutcome created = client->SubmitOnce(spec->api.endpoint, resolved, *coerced);
    // A submission whose answer was lost may have made a task: it keeps a
    // reservation, as a running task does.
    if (budget_ && (created.kind == generation::Submission::kCreated ||
                    created.kind == generation::Submission::kUnknown)) {
      budget_->Started(resolved);
      // Without a task id the reservation is keyed "?" plus the task counter, so an unanswered
      // submission after two created tasks becomes "?2".
      budgeted[created.task.id.empty() ? "?" + std::to_string(tasks_created) : created.task.id] =
          resolved;
    }
    if (created.kind == generation::Submission::kUnknown) {
      if (request_id) requests[*request_id] = "";  // may exist: never sent again under this key
      return toolError(present(clierrors::ErrSubmitUnanswered(*created.error)));
    }
    if (created.kind != generation::Submission::kCreated) {
      return toolError(present(clierrors::ErrSubmitFailed(*created.error)));
    }
    // Counted only once a task surely exists: failed and unanswered submissions do not count
    // toward --max-tasks.
    ++tasks_created;
    const std::string task_id = created.task.id;
    // Journaled before the wait starts, so the task stays findable if the wait is cancelled or the
    // server stops.
    journal().Submitted(task_id, *typed, request_id.value_or(""));
    if (request_id) {
      requests[*request_id] = task_id;
      call->extra = {{"request_id", *request_id}, {"reused", false}};
    }
    call->last = created.task;
    call->typed_model = *typed;
    call->resolved_model = resolved;
    // The poll URL comes from the model's endpoint, so startWait schedules the first poll one
    // poll_interval away rather than at once.
    startWait(call, task_id, generation::TaskEndpointFrom(spec->api.endpoint, task_id), seconds);
    return std::nullopt;
  }

  // CanLookUp is checked up front, so a task that cannot be looked up is refused before any Call
  // is registered.
  std::optional<ToolResult> waitTask(const json& args, const std::shared_ptr<Call>& call) {
    Args a{args, {}};
    const auto task_id = a.String("task_id", true);
    const auto wait = a.Int("wait_seconds", 0, kMaxWaitSeconds);
    const auto save_dir = a.String("save_dir", false);
    if (!a.problem.empty()) return badArgs(a.problem);
    if (save_dir && !save_dir->empty()) {
      if (auto checked = work::CheckSaveDir(*save_dir); !checked)
        return toolError(present(checked.error()));
    }
    auto client = taskClient();
    if (!client) return toolError(present(client.error()));
    if (auto can = client->CanLookUp(); !can) return toolError(present(can.error()));
    call->save_dir = save_dir.value_or("");
    startWait(call, *task_id, "", std::chrono::seconds(wait.value_or(kDefaultWaitSeconds)));
    // The first look is at once.
    call->next_poll = Clock::now();
    return std::nullopt;
  }

  // The deadline is now plus the requested wait. With no poll URL the first lookup is due at once;
  // otherwise it waits one poll_interval. The first progress notification is due at once.
  void startWait(const std::shared_ptr<Call>& call, const std::string& task_id,
                 const std::string& poll_url, std::chrono::seconds wait) {
    const auto now = Clock::now();
    call->task_id = task_id;
    call->poll_url = poll_url;
    call->deadline = now + wait;
    call->next_poll = poll_url.empty() ? now : now + options.poll_interval;
    call->next_progress = now;
    // Keeps an id in last even before anything was learnt, so a deadline answer still names the
    // task.
    if (call->last.id.empty()) call->last.id = task_id;
  }

  // Defaults to model gpt-image-2, size 1024x1024, with pictures returned as base64. The folder is
  // save_dir, else <state>/outputs; with neither, the call is refused before anything is sent.
  std::optional<ToolResult> generateImage(const json& args, const std::shared_ptr<Call>& call) {
    Args a{args, {}};
    const auto prompt = a.String("prompt", true);
    const auto model = a.String("model", false);
    const auto size = a.String("size", false);
    const auto save_dir = a.String("save_dir", false);
    if (!a.problem.empty()) return badArgs(a.problem);
    auto request = images::RequestFromValues(model.value_or("gpt-image-2"), *prompt,
                                             size.value_or("1024x1024"), "b64_json");
    if (!request) return toolError(present(request.error()) + "\nNothing was generated.");
    const std::string state = work::StateDir(deps.environment);
    std::string dir = save_dir.value_or("");
    if (dir.empty()) {
      if (state.empty()) return toolError("no folder to keep the pictures in: give save_dir");
      dir = fs::Join({state, "outputs"});
    }
    if (auto checked = work::CheckSaveDir(dir); !checked)
      return toolError(present(checked.error()));
    if (auto refused = overLimit()) return refused;
    // Pictures reserve under an "image:" prefix, so their costs stay apart from task models with
    // the same name.
    const std::string budget_key = "image:" + request->model;
    if (auto refused = overBudget(budget_key, request->model)) return refused;
    auto key = deps.api_key();
    if (!key) return toolError(present(key.error()));
    // The reservation starts before the request. advancePicture ends it with an empty cost,
    // whatever the answer.
    if (budget_) {
      budget_->Started(budget_key);
      call->budget_key = budget_key;
    }
    const images::Client client =
        images::NewClientWithTimeout(session(), deps.environment, *key, std::chrono::seconds(0));
    call->picture = true;
    call->picture_dir = dir;
    // Handed to SaveTo as the unsaved folder; it is empty when there is no state folder.
    call->unsaved_dir = state.empty() ? "" : fs::Join({state, "unsaved"});
    // Counted at the start, since a picture request is paid whether or not it is later cancelled.
    ++tasks_created;
    std::weak_ptr<Call> weak = call;
    // The callback holds only a weak_ptr, so an answer that comes after the call was erased is
    // dropped. The answer is handled in advance, not in the callback.
    call->generation = client.StartGenerate(*request, /*keep_pictures=*/true,
                                            [weak](Result<images::GenerateResponse> answer) {
                                              if (auto alive = weak.lock())
                                                alive->pictures = std::move(answer);
                                            });
    return std::nullopt;
  }

  // --- The calls in flight -----------------------------------------------------

  Clock::time_point nextWake() const {
    // The loop wakes at least every 200 ms, and sooner for a deadline, a due poll or a due
    // progress notice. Pictures have no timers; their stored answer is noticed on the next turn.
    auto wake = Clock::now() + std::chrono::milliseconds(200);
    for (const auto& [key, call] : calls) {
      if (call->picture) continue;
      wake = std::min(wake, call->deadline);
      if (!call->polling) wake = std::min(wake, call->next_poll);
      if (call->progress_token) wake = std::min(wake, call->next_progress);
    }
    return wake;
  }

  // Finished keys are collected and erased after the loop, since erasing while iterating the map
  // would break the iteration.
  void advance() {
    std::vector<std::string> done;
    for (auto& [key, call] : calls) {
      if (call->picture ? advancePicture(*call) : advanceWait(*call)) done.push_back(key);
    }
    for (const auto& key : done) calls.erase(key);
  }

  bool advancePicture(Call& call) {
    // Nothing to do until the generation callback has stored an answer.
    if (!call.pictures) return false;
    Result<images::GenerateResponse> answer = std::move(*call.pictures);
    call.pictures.reset();
    if (budget_ && !call.budget_key.empty()) budget_->Ended(call.budget_key, "");
    if (!answer) {
      // A cancelled call still ends its reservation and is removed, but sends nothing.
      if (!call.cancelled) replyTool(call.id, toolError(present(answer.error())), call.per_request);
      return true;
    }
    std::vector<std::string> paths;
    images::SaveTo save{call.picture_dir, &err(), call.unsaved_dir};
    const Status saved =
        images::SavePictures(session(), *answer, save, pictureStem(), &paths, false);
    ToolResult result;
    json list = json::array();
    for (const auto& path : paths) {
      // An unknown extension falls back to application/octet-stream.
      std::string mime = mime::TypeByExtension(extensionOf(path));
      if (mime.empty()) mime = "application/octet-stream";
      json one = {{"path", path}, {"uri", fileURI(path)}, {"mime_type", mime}};
      json link = {{"type", "resource_link"},
                   {"uri", fileURI(path)},
                   {"name", path.substr(path.rfind('/') + 1)},
                   {"mimeType", mime}};
      // Pictures small enough are also inlined as base64 image content. If the facts cannot be
      // read, size and digest are left out but the link is kept.
      auto facts = factsOf(path, kMaxInlinePictureBytes);
      if (facts) {
        one["bytes"] = facts->bytes;
        if (!facts->sha256.empty()) one["sha256"] = facts->sha256;
        link["size"] = facts->bytes;
      }
      result.extra_content.push_back(std::move(link));
      if (facts && !facts->small_content.empty() && mime.starts_with("image/")) {
        result.extra_content.push_back({{"type", "image"},
                                        {"data", crypto::Base64(facts->small_content)},
                                        {"mimeType", mime}});
      }
      list.push_back(std::move(one));
    }
    result.structured = {{"images", std::move(list)}};
    // A saving error keeps what was saved: the paths that made it are still listed, and the error
    // text marks the result as an error.
    if (!saved) {
      result.error = "the pictures were generated (and paid for) but not all could be saved: " +
                     saved.error().text();
    }
    if (!call.cancelled) replyTool(call.id, std::move(result), call.per_request);
    return true;
  }

  // The stem is UTC time to the second, then the process id, then the counter, which is
  // incremented before use so the first stem ends in -1. Names stay distinct across processes and
  // within one second.
  std::string pictureStem() {
    const auto when = static_cast<std::time_t>(deps.clock.UnixSeconds());
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "image-%Y%m%d-%H%M%S", &utc);
    return std::string(text) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(++pictures_made);
  }

  // Without a key nothing starts and polling stays false, so advanceWait tries again on a later
  // turn.
  void startPoll(const std::shared_ptr<Call>& call) {
    auto client = taskClient();
    if (!client) return;
    // With no poll URL this is a lookup by task id; otherwise the endpoint-derived URL, with the
    // generation request timeout.
    Result<http::Request> request = call->poll_url.empty()
                                        ? client->LookupRequest(call->task_id)
                                        : Result<http::Request>(client->PollRequest(
                                              call->poll_url, generation::RequestTimeoutMs()));
    if (!request) {
      // A request that cannot be built is stored as the answer, so advanceWait handles it like a
      // failed poll.
      call->answer = Fail(std::move(request).error());
      return;
    }
    std::weak_ptr<Call> weak = call;
    call->polling = true;
    call->poll = session().Start(std::move(*request), [weak](Result<http::Response>& answer) {
      if (auto alive = weak.lock()) {
        alive->answer = std::move(answer);
        alive->polling = false;
      }
    });
  }

  bool advanceWait(Call& call) {
    const auto now = Clock::now();
    if (call.answer) {
      Result<http::Response> answer = std::move(*call.answer);
      call.answer.reset();
      generation::TaskStatus task = call.last;
      // ReadAnswer updates a copy of the last state, so a failed read leaves call.last as it was.
      if (auto read = generation::Client::ReadAnswer(std::move(answer), task); read) {
        call.last_warning.clear();
        // The journal is written only when the status changed, not on every poll.
        const bool changed = task.status != call.last.status;
        call.last = std::move(task);
        if (changed) journal().Learnt(call.last);
        settle(call.last);
        if (journal::IsFinal(call.last.status)) {
          finishWait(call);
          return true;
        }
      } else {
        // Not found or unauthorized end the wait with an error. Any other failure is warned about
        // and retried.
        if (read.error().kind() == ErrorKind::kNotFound ||
            read.error().kind() == ErrorKind::kUnauthorized) {
          replyTool(call.id, toolError(present(read.error())), call.per_request);
          return true;
        }
        // Each distinct failure text is warned once. Repeats stay silent until a poll succeeds and
        // clears last_warning.
        if (std::string why = present(read.error()); why != call.last_warning) {
          err() << "warning: polling " << call.task_id << " failed: " << why << " (retrying)\n";
          call.last_warning = std::move(why);
        }
      }
      // The next poll is scheduled after any answer, whether it succeeded or failed.
      call.next_poll = now + options.poll_interval;
    }
    if (call.progress_token && now >= call.next_progress) notifyProgress(call, now);
    // At the deadline the task is reported as running, whatever status was last seen. Only the
    // wait ends; the task itself is not cancelled.
    if (now >= call.deadline) {
      if (call.polling) session().Cancel(call.poll);
      json task = taskJson(call.last, call.task_id);
      task["status"] = "running";
      task.update(call.extra);
      ToolResult result;
      result.structured = std::move(task);
      result.extra_content.push_back(
          {{"type", "text"},
           {"text", "Task " + call.task_id +
                        " is still running and is not paid for again by waiting: call wait_task "
                        "with task_id \"" +
                        call.task_id + "\" to go on waiting."}});
      replyTool(call.id, std::move(result), call.per_request);
      return true;
    }
    if (!call.polling && now >= call.next_poll) {
      // The call owns itself through the map; find its shared owner.
      if (auto found = calls.find(call.id.dump()); found != calls.end()) startPoll(found->second);
    }
    return false;
  }

  // Progress rises with every notice. With no task progress it grows by 0.001 each time and has no
  // total. With task progress, say 0.4 after 0.003 was sent, it jumps to 0.4 with total 1. The
  // small steps can pass 1, so total is raised to match.
  void notifyProgress(Call& call, Clock::time_point now) {
    json params = {{"progressToken", *call.progress_token}};
    double progress = call.progress_sent + 0.001;
    if (call.last.progress > 0) {
      progress = std::max(progress, std::min(call.last.progress, 1.0));
      params["total"] = std::max(1.0, progress);
    }
    call.progress_sent = progress;
    params["progress"] = progress;
    params["message"] = "task " + call.task_id + ": " +
                        (call.last.status.empty() ? std::string("pending") : call.last.status);
    send(NotificationMessage("notifications/progress", std::move(params)));
    call.next_progress = now + options.progress_interval;
  }

  // Reached only for final statuses. A failed task answers an error with the task JSON attached. A
  // completed one answers the task, after saving its outputs when save_dir was given.
  void finishWait(Call& call) {
    // Callers see the model as they named it, not its backend form.
    if (!call.typed_model.empty() && call.last.model == call.resolved_model) {
      call.last.model = call.typed_model;
    }
    json task = taskJson(call.last, call.task_id);
    task.update(call.extra);
    ToolResult result;
    if (call.last.status == "failed") {
      result = toolError(
          present(clierrors::ErrTaskFailed(
              call.task_id, call.last.error ? call.last.error->message : "unknown error")),
          task);
      replyTool(call.id, std::move(result), call.per_request);
      return;
    }
    if (!call.save_dir.empty()) {
      std::vector<std::string> paths;
      const Status saved =
          work::SaveTaskOutputs(session(), call.save_dir, call.last, err(), &paths);
      if (!saved) task["save_error"] = saved.error().text();
      // The saved paths follow the URLs in order; a failed one leaves a gap
      // only at the end, so they are matched by the file name's number.
      auto& outputs = task["outputs"];
      for (const auto& path : paths) {
        // A saved path's number is the digits between its last dash and its extension, counted
        // from 1, so out-3.png fills outputs[2]. Numbers that cannot be parsed or are out of range
        // are skipped.
        const auto dash = path.rfind('-');
        const auto dot = path.rfind('.');
        std::size_t n = 0;
        try {
          n = std::stoul(path.substr(dash + 1, dot == std::string::npos || dot < dash
                                                   ? std::string::npos
                                                   : dot - dash - 1));
        } catch (...) {
          continue;
        }
        if (n == 0 || !outputs.is_array() || n > outputs.size()) continue;
        json& output = outputs[n - 1];
        output["path"] = path;
        // An inline limit of 0 adds only size and digest, never content.
        if (auto facts = factsOf(path, 0); facts) {
          output["bytes"] = facts->bytes;
          if (!facts->sha256.empty()) output["sha256"] = facts->sha256;
        }
      }
    }
    result.structured = std::move(task);
    replyTool(call.id, std::move(result), call.per_request);
  }

  // --- The loop ---------------------------------------------------------------

  // A fault in one message's handling must not end the server for the calls
  // in flight: it is told on standard error, and the loop goes on.
  template <class Work>
  void guarded(Work work) {
    try {
      work();
    } catch (const std::exception& fault) {
      err() << "lumora mcp: internal error: " << fault.what() << "\n";
    }
  }

  // Each turn waits until input is readable or the next timer is due, driving HTTP transfers
  // meanwhile once a session exists. It then advances calls, reads, and handles each whole line,
  // advancing after every one. The loop ends on end of input, a read error, a failed write or a
  // stop signal.
  Status serve(int in_fd) {
    const interrupt::StopRequest stop;
    LineReader reader;
    std::vector<LineReader::Line> lines;
    constexpr std::size_t kChunk = 64 * 1024;
    const auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
    bool open = true;
    // A client that closed its end of standard output ends the server
    // through the failed write, not through SIGPIPE.
    struct sigaction ignore {};
    struct sigaction previous_pipe {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &previous_pipe);
    while (open && !output_gone && stop.Signal() == 0) {
      // Clamped at zero, so a wake time already past checks without waiting.
      const auto wait = std::max(nextWake() - Clock::now(), Clock::duration::zero());
      bool readable = false;
      // Once a session exists, its RunFor both drives transfers and watches the input; before
      // that, a plain poll is enough.
      if (session_ != nullptr) {
        readable = session_->RunFor(wait, in_fd);
      } else {
        pollfd one{in_fd, POLLIN, 0};
        // Rounded up, so a wait below a millisecond does not turn into a zero-timeout busy loop.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        readable = ::poll(&one, 1, static_cast<int>(ms)) > 0;
      }
      // Advanced even when no input came, so timers and finished transfers are handled.
      guarded([&] { advance(); });
      if (!readable) continue;
      const ssize_t n = ::read(in_fd, buffer.get(), kChunk);
      if (n < 0) {
        // An interrupted or not-ready read is retried on the next turn.
        if (errno == EINTR || errno == EAGAIN) continue;
        err() << "lumora mcp: reading standard input: " << fs::ErrnoText(errno) << "\n";
        open = false;
      } else if (n == 0) {
        // End of input releases a last line without a newline. Lines already read are still
        // handled before the loop ends.
        reader.Finish(lines);
        open = false;
      } else {
        reader.Feed(std::string_view(buffer.get(), static_cast<std::size_t>(n)), lines);
      }
      for (const auto& line : lines) {
        guarded([&] { handleLine(line); });
        // Advancing after each line lets a call registered just now start its first lookup at
        // once.
        guarded([&] { advance(); });
      }
      lines.clear();
    }
    // Waits end here; every task created is in the journal already.
    for (auto& [key, call] : calls) {
      if (call->polling) session().Cancel(call->poll);
      // Only waits have a task id; pictures are handled below.
      if (!call->task_id.empty()) {
        err() << "lumora mcp: stopped waiting for " << call->task_id
              << "; it keeps running (lumora task wait " << call->task_id << ")\n";
      }
    }
    if (std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.second->picture; })) {
      // Pictures being made are paid for: they are kept when they arrive.
      session().Run();
      for (auto& [key, call] : calls) {
        if (call->picture) advancePicture(*call);
      }
    }
    calls.clear();
    ::sigaction(SIGPIPE, &previous_pipe, nullptr);
    if (err_ != nullptr) err_->flush();
    return {};
  }
};

Server::Server(ServerDeps deps, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(deps), std::move(options))) {}

Server::~Server() = default;

// out_fd must be set before serve, since every reply is written to it.
Status Server::Serve(int in_fd, int out_fd) {
  impl_->out_fd = out_fd;
  return impl_->serve(in_fd);
}

}  // namespace lumora::mcp

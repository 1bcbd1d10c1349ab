/*
 * Emulates an asynchronous generation API in which clients create tasks with an API key, poll them
 * and fetch output files. create validates in a fixed order, applies a per-key token bucket,
 * decides up front whether the task will fail, and stores it through the Store; nothing runs in
 * the background. Each lookup computes status from elapsed time against the task's duration. An
 * output file is drawn only when /files first asks for it. Counters sit under counts_mu_ and are
 * shown at /emulator/counts.
 */
#include "emulator/task_service.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "emulator/crypto.hpp"
#include "emulator/media.hpp"

namespace lumora::emulator {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Every text a user wrote as a prompt: "prompt" members and the "text" parts
// of content arrays, at any depth.
void collectPrompts(const json& j, std::string& out) {
  // String values under "prompt" or "text" are collected, each followed by a newline; any other
  // value, including a non-string under those keys, is searched recursively. Objects are visited
  // in sorted key order, nlohmann's default.
  if (j.is_object()) {
    for (const auto& [key, value] : j.items()) {
      if ((key == "prompt" || key == "text") && value.is_string()) {
        out += value.get<std::string>();
        out += '\n';
      } else {
        collectPrompts(value, out);
      }
    }
  } else if (j.is_array()) {
    for (const auto& item : j) collectPrompts(item, out);
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A JSON number, or a string std::stod can read: "7.9" gives 7.9, "12s" gives 12 because stod
// stops at the first unusable character, and "abc" falls back.
double numberParam(const json& params, const char* name, double fallback) {
  const auto it = params.find(name);
  if (it == params.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    try {
      return std::stod(it->get<std::string>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

// record, ensureOutput and serveFile all derive file names from this, so they stay in agreement
// only through it.
std::string extensionOf(OutputKind kind) {
  switch (kind) {
    case OutputKind::kVideo:
      return ".gif";
    case OutputKind::kAudio:
      return ".wav";
    case OutputKind::kImage:
      break;
  }
  return ".png";
}

std::string contentTypeOf(const std::string& name) {
  if (name.ends_with(".gif")) return "image/gif";
  if (name.ends_with(".wav")) return "audio/wav";
  return "image/png";
}

}  // namespace

void TaskService::Register(Router& router) {
  // Captured by value once so each record can build absolute file URLs.
  const std::string address = router.address();
  router.Post("/model/v1/generation/([^/]+)",
              [this](const httplib::Request& req, httplib::Response& res, const Origin&) {
                create(req, res, req.matches[1]);
              });
  // The short route passes an empty model ID, which lookup reads as no model check.
  router.Get("/model/v1/generation/task/([^/]+)",
             [this, address](const httplib::Request& req, httplib::Response& res, const Origin&) {
               lookup(req, res, "", req.matches[1], address);
             });
  router.Get("/model/v1/generation/([^/]+)/task/([^/]+)",
             [this, address](const httplib::Request& req, httplib::Response& res, const Origin&) {
               lookup(req, res, req.matches[1], req.matches[2], address);
             });
  router.Get("/emulator/counts", [this](const httplib::Request&, httplib::Response& res,
                                        const Origin&) { counts(res); });
  router.Get("/files/([^/]+)", [this](const httplib::Request& req, httplib::Response& res,
                                      const Origin&) { serveFile(req, res); });
}

void TaskService::create(const httplib::Request& req, httplib::Response& res,
                         const std::string& model_id) {
  const auto owner = store_.OwnerOfApiKey(BearerToken(req));
  if (!owner) return SendApiError(res, 401, "unauthorized", "missing or unknown API key");
  const ModelEntry* model = FindModel(model_id);
  if (model == nullptr || model->synchronous) {
    return SendApiError(res, 404, "model_not_found",
                        "no task endpoint for model \"" + model_id + "\"");
  }
  const auto body = JsonObjectBody(req);
  if (!body) return SendApiError(res, 400, "invalid_request", "body must be a JSON object");
  const auto named = StringMember(*body, "model");
  // The body's model must resolve, by pointer comparison, to the same catalogue entry as the path.
  if (!named || FindModel(*named) != model) {
    return SendApiError(res, 400, "invalid_request",
                        "body member \"model\" must name the endpoint's model " + model->id);
  }
  const auto input = body->find("input");
  if (input == body->end() || !input->is_array() || input->size() != 1 ||
      !(*input)[0].is_object() || !(*input)[0].contains("params") ||
      !(*input)[0]["params"].is_object()) {
    return SendApiError(res, 400, "invalid_request",
                        "\"input\" must be an array holding one object with \"params\"");
  }
  const json& params = (*input)[0]["params"];
  // Only the presence of required parameters is checked; values and unknown names pass into the
  // stored params.
  for (const auto& p : model->parameters) {
    if (p.value("required", false) && !params.contains(p["name"].get<std::string>())) {
      return SendApiError(res, 400, "invalid_request",
                          "missing required parameter: " + p["name"].get<std::string>());
    }
  }
  // A first frame must be an address the service can fetch; a local path
  // sent as text cannot be.
  if (const auto image = params.find("image"); image != params.end() && image->is_string() &&
                                               !image->get<std::string>().starts_with("http://") &&
                                               !image->get<std::string>().starts_with("https://")) {
    return SendApiError(res, 400, "invalid_request",
                        "parameter \"image\" must be an http or https URL; upload a local "
                        "picture to the asset store first");
  }

  // Throttling follows all validation, so refused requests never spend a token.
  if (const int wait = rateLimitWait(*owner); wait > 0) {
    res.set_header("Retry-After", std::to_string(wait));
    return SendApiError(res, 429, "rate_limited",
                        "too many task creations; retry after " + std::to_string(wait) + " s");
  }

  Task task;
  task.id = "task_" + RandomHex(12);
  task.model = model->id;
  task.owner = *owner;
  task.created_ms = NowMillis();
  // For example, task_seconds 2.5 becomes 2500 ms.
  task.duration_ms = static_cast<std::int64_t>(std::llround(options_.task_seconds * 1000));
  task.params = params;
  std::string prompts;
  collectPrompts(params, prompts);
  const bool share_fails = nextFails();  // counts every created task
  // Case-insensitive over all prompt texts, so "Failsafe intro" also fails; a prompt match takes
  // precedence over the share.
  if (lower(prompts).find("fail") != std::string::npos) {
    task.failure = "generation failed: the prompt asked for a failure (it contains \"fail\")";
  } else if (share_fails) {
    task.failure = "generation failed: the emulator fails this share of tasks";
  }
  store_.AddTask(task);
  if (nextDropped() && options_.drop_connection) {
    // The task exists and is counted; its creator never hears of it.
    options_.drop_connection(req);
    return;
  }
  // created_at is whole seconds, truncated from the millisecond time.
  SendJson(res, 200,
           {{"id", task.id},
            {"status", "queued"},
            {"model", task.model},
            {"created_at", task.created_ms / 1000},
            {"progress", 0}});
}

json TaskService::record(const Task& task, const std::string& address) {
  // With a 10000 ms duration and 3456 ms elapsed, the fraction is 0.3456 and the reported progress
  // 0.34. A zero or negative duration counts as finished at once.
  const double elapsed = static_cast<double>(NowMillis() - task.created_ms);
  const double fraction =
      task.duration_ms <= 0 ? 1.0 : std::clamp(elapsed / task.duration_ms, 0.0, 1.0);
  json out = {{"id", task.id}, {"model", task.model}, {"created_at", task.created_ms / 1000}};

  // A failing task shows in progress until halfway, then failed with progress 0.5 and the message
  // under both error keys.
  if (!task.failure.empty() && fraction >= 0.5) {
    out["status"] = "failed";
    out["progress"] = 0.5;
    out["error"] = {{"message", task.failure}, {"error_message", task.failure}};
    return out;
  }
  if (fraction < 1.0) {
    out["status"] = "in_progress";
    out["progress"] = std::floor(fraction * 100) / 100;
    return out;
  }
  // A model no longer in the catalogue makes a finished task report failed instead of completed.
  const ModelEntry* model = FindModel(task.model);
  if (model == nullptr) {
    out["status"] = "failed";
    out["error"] = {{"message", "the emulator no longer knows the task's model"}};
    return out;
  }
  // The file is made when it is first fetched: most polls of finished tasks
  // never download, and drawing a clip per task would cost the emulator more
  // than everything else it does under a large batch.
  const std::string name = task.id + extensionOf(model->output);
  // The URL names the file serveFile makes on demand, e.g. <address>/files/task_0a1b.gif for a
  // video task.
  out["status"] = "completed";
  out["progress"] = 1.0;
  json item = {{"url", address + "/files/" + name}, {"id", task.id + "_0"}};
  switch (model->output) {
    case OutputKind::kVideo:
      item["type"] = "video";
      // Reported as a string of the truncated number, default 5 for video and 10 for audio, so
      // "7.9" becomes "7".
      item["duration"] = std::to_string(static_cast<int>(numberParam(task.params, "duration", 5)));
      break;
    case OutputKind::kAudio:
      item["type"] = "audio";
      item["duration"] = std::to_string(static_cast<int>(numberParam(task.params, "duration", 10)));
      break;
    case OutputKind::kImage:
      item["type"] = "image";
      item["img_id"] = 1;
      break;
  }
  out["output"] = json::array({{{"content", json::array({item})}}});
  // Without a charge, or for a model listed in unknown_cost, the record has no usage member.
  if (const auto charge = ChargeOf(*model, task.params);
      charge && !options_.unknown_cost.contains(model->id)) {
    out["usage"] = {{"cost", charge->cost},
                    {"quantity", charge->quantity},
                    {"unit_price", charge->unit_price},
                    {"extra_info", {{"emulated", true}}}};
  }
  return out;
}

std::string TaskService::ensureOutput(const Task& task, const ModelEntry& model) {
  const std::string name = task.id + extensionOf(model.output);
  const fs::path path = store_.OutputsDir() / name;
  // The existence check sits inside files_mu_, so two concurrent first fetches draw the file only
  // once.
  std::lock_guard lock(files_mu_);
  if (fs::exists(path)) return name;
  std::string seed;
  collectPrompts(task.params, seed);
  std::string data;
  switch (model.output) {
    case OutputKind::kVideo:
      data = AnimatedGif(seed, 96, 54, 12);
      break;
    case OutputKind::kAudio:
      // Clamped to 1 through 30 seconds: 45 gives 30, 0.5 gives 1.
      data = ChordWav(seed, std::clamp(numberParam(task.params, "duration", 10), 1.0, 30.0));
      break;
    case OutputKind::kImage:
      data = GradientPng(seed, 256, 256);
      break;
  }
  // Written to a temporary file and then renamed, so serveFile never reads a half-written file;
  // any failure returns an empty name.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return "";
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return ec ? "" : name;
}

void TaskService::lookup(const httplib::Request& req, httplib::Response& res,
                         const std::string& model_id, const std::string& task_id,
                         const std::string& address) {
  const auto owner = store_.OwnerOfApiKey(BearerToken(req));
  if (!owner) return SendApiError(res, 401, "unauthorized", "missing or unknown API key");
  const auto task = store_.FindTask(task_id);
  // Another key's task is reported as missing, so IDs cannot be probed.
  if (!task || task->owner != *owner ||
      (!model_id.empty() && FindModel(model_id) != FindModel(task->model))) {
    return SendApiError(res, 404, "task_not_found", "task " + task_id + " not found");
  }
  SendJson(res, 200, record(*task, address));
}

int TaskService::rateLimitWait(const std::string& owner) {
  if (options_.rate_limit <= 0) return 0;
  // A bucket per key: refilled at the rate, holding a tenth of a minute's
  // allowance (at least one) for bursts.
  const double per_second = options_.rate_limit / 60.0;
  const double capacity = std::max(1.0, std::floor(options_.rate_limit / 10.0));
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(counts_mu_);
  // A key's first request finds a full bucket; later ones refill by the time since the previous
  // request, capped at capacity.
  auto [it, fresh] = buckets_.try_emplace(owner, Bucket{capacity, now});
  Bucket& bucket = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - bucket.at).count();
    bucket.tokens = std::min(capacity, bucket.tokens + elapsed * per_second);
    bucket.at = now;
  }
  if (bucket.tokens >= 1.0) {
    bucket.tokens -= 1.0;
    return 0;
  }
  ++rate_limited_;
  // The wait is rounded up and at least 1; the refusal is counted but spends no token.
  return std::max(1, static_cast<int>(std::ceil((1.0 - bucket.tokens) / per_second)));
}

bool TaskService::nextFails() {
  std::lock_guard lock(counts_mu_);
  ++created_;
  // Spread evenly: task k fails when the share's running total passes a whole number.
  const auto k = static_cast<double>(created_);
  // With fail_share 0.25, floor(k * 0.25) rises at k = 4, 8, 12, so each fourth task fails; 0
  // fails none and 1 fails all.
  return std::floor(k * options_.fail_share) > std::floor((k - 1) * options_.fail_share);
}

bool TaskService::nextDropped() {
  std::lock_guard lock(counts_mu_);
  // The first drop_after_create calls return true and the rest false, so a limit of 0 drops
  // nothing.
  if (dropped_ >= options_.drop_after_create) return false;
  ++dropped_;
  return true;
}

void TaskService::counts(httplib::Response& res) {
  // images_at_once is an optional callback; without it the count reads 0.
  std::lock_guard lock(counts_mu_);
  SendJson(res, 200,
           {{"created", created_},
            {"rate_limited", rate_limited_},
            {"dropped", dropped_},
            {"images_at_once", options_.images_at_once ? options_.images_at_once() : 0}});
}

void TaskService::serveFile(const httplib::Request& req, httplib::Response& res) {
  // Admits only task_ plus lowercase hex and one of three extensions, so names with other dots or
  // path parts are refused before the path is built.
  static const std::regex kName("task_[0-9a-f]+\\.(png|gif|wav)");
  const std::string name = req.matches[1];
  if (!std::regex_match(name, kName)) return SendApiError(res, 404, "not_found", "no such file");
  const fs::path path = store_.OutputsDir() / name;
  // For example, task_0a1b.gif maps to task_0a1b. The file is drawn only if that task exists, the
  // extension matches its model's output, it has no failure and its duration has elapsed.
  if (!fs::exists(path)) {
    // Only a finished task's own file is made, under the name its record gave.
    const std::string id = name.substr(0, name.find('.'));
    const auto task = store_.FindTask(id);
    const ModelEntry* model = task ? FindModel(task->model) : nullptr;
    if (model == nullptr || id + extensionOf(model->output) != name || !task->failure.empty() ||
        NowMillis() - task->created_ms < task->duration_ms) {
      return SendApiError(res, 404, "not_found", "no such file");
    }
    if (ensureOutput(*task, *model).empty()) {
      return SendApiError(res, 500, "internal_error", "the emulator could not write the file");
    }
  }
  // A file already on disk is served without its task being checked again.
  std::ifstream in(path, std::ios::binary);
  if (!in) return SendApiError(res, 404, "not_found", "no such file");
  std::ostringstream buf;
  buf << in.rdbuf();
  res.set_content(buf.str(), contentTypeOf(name));
}

}  // namespace lumora::emulator

#include "emulator/emulator.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include "emulator/account_service.hpp"
#include "emulator/connections.hpp"
#include "emulator/http_util.hpp"
#include "emulator/image_service.hpp"
#include "emulator/listen_backlog.hpp"
#include "emulator/model_catalog.hpp"
#include "emulator/model_service.hpp"
#include "emulator/skill_service.hpp"
#include "emulator/store.hpp"
#include "emulator/task_service.hpp"
#include "emulator/worker_pool.hpp"

namespace lumora::emulator {

namespace {

// How many connections the emulator serves at once: a load test opens about a
// thousand; more wait in the queue.
constexpr std::size_t kMostConnections = 2048;
// How long an idle kept-alive connection stays open. Clients that poll every
// few seconds keep theirs; stopping does not wait for it (Stop shuts them down).
constexpr time_t kKeepAliveSeconds = 30;
// Requests on one connection before the server closes it: as many as a
// client sends.
constexpr std::size_t kRequestsPerConnection = 1'000'000'000;

}  // namespace

struct Emulator::Impl {
  httplib::Server server;
  int port = 0;
  std::unique_ptr<Store> store;
  std::string address;
  std::optional<Router> router;
  std::optional<AccountService> account;
  std::optional<TaskService> tasks;
  std::optional<ImageService> images;
};

Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Emulator::~Emulator() = default;

std::expected<std::unique_ptr<Emulator>, std::string> Emulator::Create(
    const EmulatorOptions& options) {
  auto impl = std::make_unique<Impl>();
  std::set<std::string> unknown_cost;
  for (const std::string& id : options.unknown_cost) {
    const ModelEntry* model = FindModel(id);
    if (model == nullptr || model->synchronous) {
      return std::unexpected("--unknown-cost: no task model \"" + id + "\" in the catalogue");
    }
    unknown_cost.insert(model->id);
  }
  auto store = Store::Open(options.state_dir);
  if (!store) return std::unexpected(store.error());
  impl->store = std::move(*store);

  // An answer goes out as two writes, head and body; with Nagle's algorithm
  // the body waits for the client's delayed acknowledgement of the head,
  // 40 ms per answer on a kept-alive connection. Accepted sockets take the
  // option from the listening one.
  impl->server.set_tcp_nodelay(true);
  // Loopback only: the emulator hands out working credentials to anyone who
  // asks, so it must never be reachable from another machine.
  int port = options.port;
  if (port == 0) {
    port = impl->server.bind_to_any_port("127.0.0.1");
  } else if (!impl->server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(options.port));
  }
  impl->address = "http://127.0.0.1:" + std::to_string(port);
  impl->port = port;
  WidenListenBacklog(port);

  // Skill archives and Base64 pictures are small; anything far larger is a
  // mistake or abuse.
  impl->server.set_payload_max_length(64 * 1024 * 1024);
  impl->server.set_keep_alive_timeout(kKeepAliveSeconds);
  impl->server.set_keep_alive_max_count(kRequestsPerConnection);
  // Called for every answer of status 400 or above; only fills in those that
  // no handler wrote, which are the unknown routes.
  const httplib::Server::HandlerWithResponse on_error = [](const httplib::Request& req,
                                                           httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    SendApiError(res, res.status, "not_found", "no route for " + req.method + " " + req.path);
    return httplib::Server::HandlerResponse::Handled;
  };
  impl->server.set_error_handler(on_error);
  if (!options.quiet) {
    impl->server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      // Paths only: queries and bodies may carry codes and keys.
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
  }

  impl->server.new_task_queue = [] { return new WorkerPool(kMostConnections); };
  if (options.latency_ms > 0) {
    const auto latency = std::chrono::milliseconds(options.latency_ms);
    impl->server.set_pre_routing_handler([latency](const httplib::Request&, httplib::Response&) {
      std::this_thread::sleep_for(latency);
      return httplib::Server::HandlerResponse::Unhandled;
    });
  }

  impl->router.emplace(impl->server, impl->address);
  impl->account.emplace(*impl->store,
                        AccountService::Options{.auto_approve = options.auto_approve});
  impl->images.emplace(*impl->store, options.image_seconds);
  ImageService* images = &*impl->images;
  impl->tasks.emplace(
      *impl->store,
      TaskService::Options{.task_seconds = options.task_seconds,
                           .rate_limit = options.rate_limit,
                           .fail_share = options.fail_share,
                           .images_at_once = [images] { return images->MostAtOnce(); },
                           .unknown_cost = std::move(unknown_cost),
                           .drop_after_create = options.drop_after_create,
                           .drop_connection =
                               [port](const httplib::Request& req) {
                                 DropConnection(port, req.remote_addr, req.remote_port);
                               }});
  impl->account->Register(*impl->router);
  RegisterModelService(*impl->router);
  impl->tasks->Register(*impl->router);
  impl->images->Register(*impl->router);
  RegisterSkillService(*impl->router);
  return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

const std::string& Emulator::address() const { return impl_->address; }

bool Emulator::Run() { return impl_->server.listen_after_bind(); }

void Emulator::Stop() {
  impl_->server.stop();
  // Workers wait on idle kept-alive connections for up to kKeepAliveSeconds;
  // closing them ends the wait.
  ShutDownConnections(impl_->port);
}

}  // namespace lumora::emulator

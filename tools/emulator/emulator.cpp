#include "emulator/emulator.hpp"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "emulator/account_service.hpp"
#include "emulator/http_util.hpp"
#include "emulator/listen_backlog.hpp"
#include "emulator/image_service.hpp"
#include "emulator/model_service.hpp"
#include "emulator/skill_service.hpp"
#include "emulator/store.hpp"
#include "emulator/task_service.hpp"

namespace lumora::emulator {

struct Emulator::Impl {
  httplib::Server server;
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
  auto store = Store::Open(options.state_dir);
  if (!store) return std::unexpected(store.error());
  impl->store = std::move(*store);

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
  WidenListenBacklog(port);

  // Skill archives and Base64 pictures are small; anything far larger is a
  // mistake or abuse.
  impl->server.set_payload_max_length(64 * 1024 * 1024);
  // Short, so that stopping does not wait long for idle keep-alive connections.
  impl->server.set_keep_alive_timeout(1);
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

  // Enough workers for a client that keeps many connections busy at once.
  impl->server.new_task_queue = [] { return new httplib::ThreadPool(64); };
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
  impl->tasks.emplace(*impl->store,
                      TaskService::Options{.task_seconds = options.task_seconds,
                                           .rate_limit = options.rate_limit,
                                           .fail_share = options.fail_share,
                                           .images_at_once = [images] { return images->MostAtOnce(); }});
  impl->account->Register(*impl->router);
  RegisterModelService(*impl->router);
  impl->tasks->Register(*impl->router);
  impl->images->Register(*impl->router);
  RegisterSkillService(*impl->router);
  return std::unique_ptr<Emulator>(new Emulator(std::move(impl)));
}

const std::string& Emulator::address() const { return impl_->address; }

bool Emulator::Run() { return impl_->server.listen_after_bind(); }

void Emulator::Stop() { impl_->server.stop(); }

}  // namespace lumora::emulator

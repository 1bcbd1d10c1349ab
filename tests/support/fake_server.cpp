/*
 * Runs an HTTP or HTTPS server on a loopback port in its own thread and records every request it
 * receives. Each request is answered from handlers registered by exact method and path or by path
 * prefix. A handler's Reply can delay the answer, stream it in chunks, trickle it a byte at a
 * time, stall midway or drop the body, so tests can drive a client through slow and broken peers.
 * Registration, the request log and lookups share one mutex, because requests are handled on the
 * server's threads.
 */
#include "support/fake_server.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <thread>

namespace lumora::testing {
namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Header names are stored lower-cased, so lookup ignores case. The first match wins, and a missing
// header gives an empty string.
std::string RecordedRequest::Header(const std::string& name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  const std::string key = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == key) return true;
  }
  return false;
}

struct FakeServer::Impl {
  explicit Impl(std::unique_ptr<httplib::Server> made) : owned(std::move(made)), server(*owned) {}

  std::unique_ptr<httplib::Server> owned;
  httplib::Server& server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<RecordedRequest> requests;
  std::map<std::pair<std::string, std::string>, Handler> exact;
  std::vector<std::tuple<std::string, std::string, Handler>> prefixes;

  // Exact routes win over prefixes, and prefixes are tried in registration order, so the earliest
  // matching prefix is used.
  Handler find(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = exact.find({method, path}); it != exact.end()) return it->second;
    for (const auto& [m, prefix, handler] : prefixes) {
      if (m == method && path.rfind(prefix, 0) == 0) return handler;
    }
    return nullptr;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.target = req.target;
    rec.path = req.path;
    // query is the raw text after the first '?' of the target, left undecoded.
    if (const auto q = req.target.find('?'); q != std::string::npos) {
      rec.query = req.target.substr(q + 1);
    }
    for (const auto& [k, v] : req.headers) {
      const std::string key = lower(k);
      // httplib adds these itself; they were not sent by the client.
      if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
          key == "local_port") {
        continue;
      }
      rec.headers.emplace_back(key, v);
    }
    rec.body = req.body;
    rec.remote_port = req.remote_port;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(rec);
    }
    Handler handler = find(req.method, req.path);
    if (!handler) {
      res.status = 404;
      return;
    }
    // The handler runs without the lock held, since find released it.
    Reply reply = handler(rec);
    // A long delay ends early when the server stops, so that a test of a
    // silent peer does not wait for it.
    const auto answer_at =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(reply.delay_ms);
    // Sleeps in steps of at most 20 ms so the stopping flag is checked often; with delay_ms at 0
    // the loop does not run.
    while (!stopping && std::chrono::steady_clock::now() < answer_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(reply.delay_ms, 20)));
    }
    // Chunked replies go 512 bytes per chunk, e.g. a 1200-byte body is sent as 512, 512 and 176.
    if (reply.chunked) {
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      auto body = std::make_shared<std::string>(reply.body);
      res.set_chunked_content_provider(
          reply.content_type, [body](size_t offset, httplib::DataSink& sink) {
            if (offset < body->size()) {
              const std::size_t n = std::min<std::size_t>(512, body->size() - offset);
              return sink.write(body->data() + offset, n);
            }
            sink.done();
            return true;
          });
      return;
    }
    if (reply.stall_after >= 0 || reply.drip_ms > 0) {
      res.status = reply.status;
      for (const auto& [k, v] : reply.headers) res.set_header(k, v);
      auto body = std::make_shared<std::string>(reply.body);
      // stall_at caps what is sent before stalling, e.g. stall_after 10 with a 100-byte body sends
      // 10 bytes and then hangs. Without a stall, the limit is the whole body.
      const std::size_t stall_at = reply.stall_after >= 0
                                       ? std::min<std::size_t>(reply.stall_after, body->size())
                                       : body->size();
      const int drip_ms = reply.drip_ms;
      const bool stall = reply.stall_after >= 0;
      res.set_content_provider(
          body->size(), reply.content_type,
          [this, body, stall_at, drip_ms, stall](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < stall_at) {
              // Dripping sends one byte per call after sleeping drip_ms; otherwise everything up
              // to stall_at goes in one write.
              const std::size_t n = drip_ms > 0 ? 1 : stall_at - offset;
              if (drip_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(drip_ms));
              return sink.write(body->data() + offset, n);
            }
            if (!stall) return sink.write(body->data() + offset, body->size() - offset);
            while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Once stopping is set, the stalled provider returns false, which aborts the transfer,
            // so the client sees a cut-off body.
            return false;
          });
      return;
    }
    // A dropped reply promises 64 bytes of body, but its provider fails at once, so not one byte
    // is sent.
    if (reply.drop) {
      // A promised body that never comes: the client sees a broken transfer
      // rather than an HTTP answer.
      res.set_content_provider(64, "text/plain",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, reply.content_type);
  }
};

namespace {

std::unique_ptr<httplib::Server> newServer(const TLSFiles* tls) {
  if (tls == nullptr) return std::make_unique<httplib::Server>();
  auto server = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  if (!server->is_valid()) throw std::runtime_error("fake server: cannot load the certificate");
  return server;
}

}  // namespace

FakeServer::FakeServer() : FakeServer(nullptr) {}

FakeServer::FakeServer(const TLSFiles& tls) : FakeServer(&tls) {}

FakeServer::FakeServer(const TLSFiles* tls) : impl_(std::make_unique<Impl>(newServer(tls))) {
  auto* impl = impl_.get();
  impl->tls = tls != nullptr;
  auto dispatch = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
  };
  impl->server.Get(".*", dispatch);
  impl->server.Post(".*", dispatch);
  impl->server.Put(".*", dispatch);
  impl->server.Delete(".*", dispatch);
  impl->server.Patch(".*", dispatch);
  // The payload limit is 2 GiB, so large uploads are not refused.
  impl->server.set_payload_max_length(1ull << 31);
  // One request per connection unless a test asks for more: a client that
  // keeps its connection open would otherwise hold the server's stop until
  // the keep-alive time-out.
  impl->server.set_keep_alive_max_count(1);
  // Binds to any free loopback port; a result that is not positive means the bind failed.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) throw std::runtime_error("fake server: cannot bind");
  // Listening runs on its own thread. The constructor then spins until the server reports running,
  // so requests sent right after construction are served.
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  // The flag is set first so that sleeping handlers and stalled providers give up before stop
  // waits on them.
  impl_->stopping = true;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::URL() const {
  return (impl_->tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}

int FakeServer::Port() const { return impl_->port; }

// Lets a client reuse one connection for up to 1000 requests, idle for up to 600 seconds.
void FakeServer::KeepAlive() {
  impl_->server.set_keep_alive_timeout(600);
  impl_->server.set_keep_alive_max_count(1000);
}

void FakeServer::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A second registration for the same method and path replaces the first.
  impl_->exact[{method, path}] = std::move(handler);
}

void FakeServer::OnPrefix(const std::string& method, const std::string& prefix, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->prefixes.emplace_back(method, prefix, std::move(handler));
}

void FakeServer::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, [reply](const RecordedRequest&) { return reply; });
}

// Returns a copy, so the caller can read it while the server keeps recording.
std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace lumora::testing

/*
 * Runs one process-wide httplib server on a loopback port whose every GET and POST, on any path,
 * returns the body last stored by SetAnswer; that string is shared between the fuzz thread and the
 * server thread under one mutex.
 */
#include "loopback_server.hpp"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace lumora::fuzz {
namespace {

std::mutex answer_mutex;
std::string answer;

}  // namespace

std::string StartLoopbackServer() {
  static const std::string url = [] {
    auto* server = new httplib::Server;  // lives as long as the process
    auto reply = [](const httplib::Request&, httplib::Response& response) {
      std::lock_guard<std::mutex> lock(answer_mutex);
      response.set_content(answer, "application/json");
    };
    server->Get(".*", reply);
    server->Post(".*", reply);
    const int port = server->bind_to_any_port("127.0.0.1");
    // The listen loop gets its own thread; the wait after it keeps the URL from being returned
    // before the server is running.
    std::thread([server] { server->listen_after_bind(); }).detach();
    while (!server->is_running()) std::this_thread::yield();
    return "http://127.0.0.1:" + std::to_string(port);
  }();
  return url;
}

void SetAnswer(std::string body) {
  std::lock_guard<std::mutex> lock(answer_mutex);
  answer = std::move(body);
}

}  // namespace lumora::fuzz

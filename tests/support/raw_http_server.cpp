/*
 * Runs a loopback TCP listener on a background thread that reads each HTTP request whole (the head
 * up to the blank line, plus as many body bytes as Content-Length says), appends its raw bytes to
 * the request log under the mutex, and writes back a reply. Each public constructor fills one of
 * answer, script or conversation before start() binds and launches the accept loop. Without a
 * conversation, loop() serves connections one at a time on its own thread; with one, it starts a
 * thread per connection that may carry several requests. The destructor sets stopping, joins the
 * accept thread and every connection thread, then closes the listener.
 */
#include "support/raw_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lumora::testing {

struct RawHttpServer::Impl {
  int listener = -1;
  int port = 0;
  std::string answer;
  Script script;
  Conversation conversation;
  // Checked by loop() and readRequest() after each 50 ms poll, so setting it lets the destructor's
  // joins finish.
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::vector<std::thread> connections;  // with a conversation: one per connection
  mutable std::mutex mu;
  // Raw text of every request in arrival order; its size just before a push is the index handed to
  // the script or conversation, so indexes run 0, 1, 2 across all connections.
  std::vector<std::string> requests;

  // Returns the first Content-Length value among the header lines, with the name matched
  // case-insensitively, or 0 when there is none, so a request without a body is complete at the
  // blank line.
  static std::size_t contentLength(const std::string& head) {
    for (const auto& line : HeaderLines(head)) {
      const auto colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") return std::stoul(line.substr(colon + 1));
    }
    return 0;
  }

  // Reads one request; false when the connection ended first.
  bool readRequest(int fd, std::string& raw) {
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (head_end != std::string::npos && raw.size() >= want) return true;
      pollfd p{fd, POLLIN, 0};
      // Waits at most 50 ms so that stopping is rechecked even while the client stays silent; a
      // timeout or poll error just loops.
      const int ready = ::poll(&p, 1, 50);
      if (stopping) return false;
      if (ready <= 0) continue;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      raw.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = raw.find("\r\n\r\n");
        // Example: a blank line found at offset 100 with Content-Length: 5 gives want = 100 + 4 +
        // 5 = 109, so the loop returns once raw holds 109 bytes.
        if (head_end != std::string::npos)
          want = head_end + 4 + contentLength(raw.substr(0, head_end));
      }
    }
  }

  // Serves requests on one connection until the reader reports an end or a reply does not keep it
  // open, then closes the socket; each request is logged before the conversation sees it, so
  // Requests() already includes it while the callback runs.
  void converse(int fd) {
    for (;;) {
      std::string raw;
      if (!readRequest(fd, raw)) break;
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(mu);
        index = requests.size();
        requests.push_back(raw);
      }
      const Reply reply = conversation(index, raw);
      std::size_t sent = 0;
      // Loops because write() may accept only part of the reply; a failed write gives up on the
      // rest but still goes on to the keep_open check.
      while (sent < reply.bytes.size()) {
        const ssize_t n = write(fd, reply.bytes.data() + sent, reply.bytes.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      if (!reply.keep_open) break;
    }
    close(fd);
  }

  // Reads one request with plain blocking reads, logs it, writes the script's text or the canned
  // answer, and closes the connection afterwards whatever was written.
  void serve(int fd) {
    std::string raw;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    for (;;) {
      if (head_end != std::string::npos && raw.size() >= want) break;
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = raw.find("\r\n\r\n");
        if (head_end != std::string::npos)
          want = head_end + 4 + contentLength(raw.substr(0, head_end));
      }
    }
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      index = requests.size();
      requests.push_back(raw);
    }
    // The canned reply is a JSON 200 whose Content-Length is the body's byte count; a 2-byte body
    // "{}" gives Content-Length: 2, and Connection: close matches the close that follows.
    const std::string reply =
        script ? script(index, raw)
               : "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    std::size_t sent = 0;
    while (sent < reply.size()) {
      const ssize_t n = write(fd, reply.data() + sent, reply.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    close(fd);
  }

  void start() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener, 8) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("raw http server: cannot listen");
    }
    port = ntohs(addr.sin_port);
    // Started last, so loop() finds the answer, script or conversation already in place.
    thread = std::thread([this] { loop(); });
  }

  void loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      // In the single-shot mode the accept loop does not accept again until serve() has returned.
      if (conversation) {
        connections.emplace_back([this, fd] { converse(fd); });
      } else {
        serve(fd);
      }
    }
  }
};

RawHttpServer::RawHttpServer(std::string response_body) : impl_(std::make_unique<Impl>()) {
  impl_->answer = std::move(response_body);
  impl_->start();
}

RawHttpServer::RawHttpServer(Script script) : impl_(std::make_unique<Impl>()) {
  impl_->script = std::move(script);
  impl_->start();
}

RawHttpServer::RawHttpServer() : impl_(std::make_unique<Impl>()) {}

std::unique_ptr<RawHttpServer> RawHttpServer::KeepingAlive(Conversation conversation) {
  // Goes through the private constructor so that conversation is set before start() launches the
  // thread that reads it.
  std::unique_ptr<RawHttpServer> server(new RawHttpServer());
  server->impl_->conversation = std::move(conversation);
  server->impl_->start();
  return server;
}

// The accept thread is joined first, so connections no longer grows while it is walked; connection
// threads see stopping at their next poll in readRequest.
RawHttpServer::~RawHttpServer() {
  impl_->stopping = true;
  impl_->thread.join();
  for (auto& connection : impl_->connections) connection.join();
  close(impl_->listener);
}

std::string RawHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Returns a copy taken under the mutex, since connection threads may append while a test reads.
std::vector<std::string> RawHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

// Walks the CRLF-separated lines after the request line up to the blank line. Example: "GET /
// HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n" yields "A: 1" and "B: 2"; next == end marks the last header
// line and stops the walk.
std::vector<std::string> RawHttpServer::HeaderLines(const std::string& raw) {
  std::vector<std::string> lines;
  const std::size_t end = raw.find("\r\n\r\n");
  std::size_t pos = raw.find("\r\n");  // skip the request line
  while (pos != std::string::npos && pos < end) {
    const std::size_t next = raw.find("\r\n", pos + 2);
    lines.push_back(raw.substr(pos + 2, next - pos - 2));
    pos = next == end ? std::string::npos : next;
  }
  return lines;
}

}  // namespace lumora::testing

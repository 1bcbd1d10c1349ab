// A local server for the benchmarks. It answers every image generation
// request with one picture of the requested size in Base64 and every upload
// with a CDN address, and gives the first upload body back at
// /bench/first-upload (so that curl can send the very same body); given a ZIP
// archive, it also serves it as the skill "bench-skill" of a skill
// catalogue. Prints its port on the first line of standard output and serves
// until it is stopped.
//
// Usage: image_proxy_server [megabytes] [skill-archive.zip]
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "emulator/listen_backlog.hpp"

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string answer = R"({"created":1700000000,"data":[{"b64_json":")";
  const std::size_t payload = megabytes * 1024 * 1024;
  answer.reserve(payload + 256);
  std::uint32_t state = 2463534242u;
  for (std::size_t i = 0; i < payload; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    answer += kAlphabet[state & 63];
  }
  answer += R"(","revised_prompt":"a blue cat"}],"output_format":"png","size":"1024x1024"})";

  std::string archive;
  if (argc > 2) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    archive.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Large bodies are sent from the one copy in memory rather than copied
  // into every response, so that the server costs the clients little.
  auto serve = [](const std::string& body, const char* type, httplib::Response& res) {
    res.set_content_provider(
        body.size(), type,
        [&body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body.data() + offset, std::min<std::size_t>(length, 1 << 20));
        });
  };
  httplib::Server server;
  server.Post("/lumora-cli-proxy-api/images/generations",
              [&](const httplib::Request&, httplib::Response& res) {
                serve(answer, "application/json", res);
              });
  std::mutex upload_mutex;
  std::string first_upload;
  server.Post(
      "/internal/assets/upload/base64", [&](const httplib::Request& req, httplib::Response& res) {
        {
          // Only the first body is kept, so that timed uploads do not pay for a copy.
          std::lock_guard<std::mutex> lock(upload_mutex);
          if (first_upload.empty()) first_upload = req.body;
        }
        res.set_content(R"({"cdn_url":"https://cdn.example/bench.png"})", "application/json");
      });
  server.Get("/bench/first-upload", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(upload_mutex);
    res.set_content(first_upload, "application/json");  // not timed: a copy is fine
  });
  server.Get("/skills/bench-skill", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"skill":{"slug":"bench-skill","displayName":"Bench skill",)"
        R"("description":"A large archive for the benchmark"},"latestVersion":{"version":"1.0.0"}})",
        "application/json");
  });
  server.Get("/skills/bench-skill/download", [&](const httplib::Request&, httplib::Response& res) {
    serve(archive, "application/zip", res);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  lumora::emulator::WidenListenBacklog(port);
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

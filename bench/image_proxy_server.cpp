// A local server for the benchmarks. It answers every image generation
// request with one picture of the requested size in Base64 and every upload
// with a CDN address; given a ZIP archive, it also serves it as the skill
// "bench-skill" of a skill catalogue. Prints its port on the first line of
// standard output and serves until it is stopped.
//
// Usage: image_proxy_server [megabytes] [skill-archive.zip]
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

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

  httplib::Server server;
  server.Post("/lumora-cli-proxy-api/images/generations",
              [&](const httplib::Request&, httplib::Response& res) {
                res.set_content(answer, "application/json");
              });
  server.Post(
      "/internal/assets/upload/base64", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"cdn_url":"https://cdn.example/bench.png"})", "application/json");
      });
  server.Get("/skills/bench-skill", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"skill":{"slug":"bench-skill","displayName":"Bench skill",)"
        R"("description":"A large archive for the benchmark"},"latestVersion":{"version":"1.0.0"}})",
        "application/json");
  });
  server.Get("/skills/bench-skill/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/zip");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

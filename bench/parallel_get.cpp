// Sends COUNT GETs of one URL through the session's engine, all at once or
// one after another, for bench/run. Exits 1 unless every answer is 200.
//
// Usage: parallel_get [--one-at-a-time] CA_FILE URL COUNT

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/http.hpp"

int main(int argc, char** argv) {
  using namespace lumora;
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool serial = !args.empty() && args[0] == "--one-at-a-time";
  if (serial) args.erase(args.begin());
  if (args.size() != 3) {
    std::cerr << "usage: parallel_get [--one-at-a-time] CA_FILE URL COUNT\n";
    return 2;
  }
  http::SessionOptions options;
  options.ca_file = args[0];
  http::Session session(options);
  const int count = std::atoi(args[2].c_str());
  int failed = 0;
  auto check = [&](const Result<http::Response>& outcome) {
    if (!outcome || outcome->status != 200) {
      ++failed;
      std::cerr << (outcome ? "HTTP " + std::to_string(outcome->status) : outcome.error().text())
                << "\n";
    }
  };
  http::Request request;
  request.url = args[1];
  if (serial) {
    for (int i = 0; i < count; ++i) check(session.Send(request));
  } else {
    std::vector<http::Transfer> transfers;
    for (int i = 0; i < count; ++i) {
      transfers.push_back(session.Start(request, [&](Result<http::Response>& o) { check(o); }));
    }
    session.Run(transfers);
  }
  return failed == 0 ? 0 : 1;
}

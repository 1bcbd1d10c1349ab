#pragma once

#include <atomic>

#include "emulator/http_util.hpp"
#include "emulator/store.hpp"

namespace lumora::emulator {

// The image proxy (synchronous generation returning Base64 PNGs) and the asset
// store (Base64 uploads kept under the state directory and served at their
// CDN address).
class ImageService {
 public:
  explicit ImageService(Store& store, double image_seconds = 0)
      : store_(store), image_seconds_(image_seconds) {}

  void Register(Router& router);

  // The most generations that were in progress at one time.
  int MostAtOnce() const { return most_at_once_.load(); }

 private:
  void generate(const httplib::Request& req, httplib::Response& res);
  void upload(const httplib::Request& req, httplib::Response& res, const std::string& address);
  void serveAsset(const httplib::Request& req, httplib::Response& res);

  Store& store_;
  double image_seconds_;
  std::atomic<int> at_once_{0};
  std::atomic<int> most_at_once_{0};
};

}  // namespace lumora::emulator

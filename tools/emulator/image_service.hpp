#pragma once

#include "emulator/http_util.hpp"
#include "emulator/store.hpp"

namespace lumora::emulator {

// The image proxy (synchronous generation returning Base64 PNGs) and the asset
// store (Base64 uploads kept under the state directory and served at their
// CDN address).
class ImageService {
 public:
  explicit ImageService(Store& store) : store_(store) {}

  void Register(Router& router);

 private:
  void generate(const httplib::Request& req, httplib::Response& res);
  void upload(const httplib::Request& req, httplib::Response& res, const std::string& address);
  void serveAsset(const httplib::Request& req, httplib::Response& res);

  Store& store_;
};

}  // namespace lumora::emulator

#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "emulator/http_util.hpp"
#include "emulator/store.hpp"

namespace lumora::emulator {

// The account API: device-code login with signed polls, the approval page a
// user opens in the browser, and "who am I" for issued access tokens.
class AccountService {
 public:
  struct Options {
    bool auto_approve = false;
    int expires_in_seconds = 600;
    int poll_interval_seconds = 1;
    // How far a poll's timestamp may lie from the emulator's clock.
    std::int64_t proof_window_seconds = 300;
  };

  AccountService(Store& store, Options options) : store_(store), options_(options) {}

  void Register(Router& router);

 private:
  struct DeviceCode {
    std::string public_key;  // 32 raw bytes
    std::string user_code;
    std::string form_token;  // ties the approval form to the page that showed it
    std::int64_t expires_at_ms = 0;
    bool approved = false;
  };

  void requestDeviceCode(const httplib::Request& req, httplib::Response& res,
                         const std::string& address);
  void pollToken(const httplib::Request& req, httplib::Response& res);
  void me(const httplib::Request& req, httplib::Response& res);
  void verificationPage(const httplib::Request& req, httplib::Response& res);
  void approve(const httplib::Request& req, httplib::Response& res);

  // Checks a poll's proof; returns the failure message, empty when it holds.
  std::string checkProof(const DeviceCode& code, const std::string& device_code,
                         const std::string& timestamp, const std::string& nonce,
                         const std::string& proof);
  std::string newUserCode();

  Store& store_;
  Options options_;
  std::mutex mu_;
  std::map<std::string, DeviceCode> codes_;          // by device code
  std::map<std::string, std::int64_t> seen_nonces_;  // nonce -> when first seen (ms)
};

}  // namespace lumora::emulator

// The account API's answers (who am I, device code, token poll), fed through
// the real client from a loopback server. The first byte picks the call.

#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/client.hpp"
#include "loopback_server.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static lumora::http::Session session;
  static const std::string base_url = lumora::fuzz::StartLoopbackServer();
  lumora::fuzz::SetAnswer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 3) {
    case 0:
      (void)lumora::auth::Client(session, base_url, "token").Me();
      break;
    case 1:
      (void)lumora::auth::Client(session, base_url, "").RequestDeviceCode("client", "key");
      break;
    default:
      (void)lumora::auth::Client(session, base_url, "").PollToken("device", "1", "nonce", "proof");
      break;
  }
  return 0;
}

// The account API's answers (who am I, device code, token poll), fed through
// the real client from a loopback server. The first byte picks the call.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/client.hpp"
#include "loopback_server.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("LUMORA_BASE_URL", lumora::fuzz::StartLoopbackServer().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  lumora::fuzz::SetAnswer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  switch (data[0] % 3) {
    case 0:
      (void)lumora::auth::VerifyToken("token");
      break;
    case 1:
      (void)lumora::auth::NewClient("").RequestDeviceCode("client", "key");
      break;
    default:
      (void)lumora::auth::NewClient("").PollToken("device", "1", "nonce", "proof");
      break;
  }
  return 0;
}

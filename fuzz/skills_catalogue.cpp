// The skill catalogue's answers (skill details, search pages), fed through the
// real client from a loopback server. The first byte picks the call.

#include <cstddef>
#include <cstdint>
#include <string>

#include "loopback_server.hpp"
#include "ventaro/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static lumora::http::Session session;
  static const lumora::ventaro::Client client(session, lumora::fuzz::StartLoopbackServer());
  lumora::fuzz::SetAnswer(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (data[0] % 2 == 0) {
    (void)client.GetSkillDetail("skill");
  } else {
    (void)client.SearchSkills("query", "", "");
  }
  return 0;
}

// The image proxy's answer: read by the streaming reader, then summarised and
// written back as JSON.

#include <cstddef>
#include <cstdint>
#include <string>

#include "images/client.hpp"
#include "images/response_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto response =
      lumora::images::ReadGenerateResponse(std::string(reinterpret_cast<const char*>(data), size));
  if (!response) return 0;
  (void)lumora::images::Summary(&*response);
  lumora::json::Writer writer(/*indent=*/true);
  lumora::images::WriteGenerateResponse(writer, *response);
  (void)std::move(writer).Finish();
  return 0;
}

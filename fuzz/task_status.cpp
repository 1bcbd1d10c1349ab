// The generation API's task record: read leniently, then shown as text and as JSON.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "generation/task.hpp"
#include "platform/term.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  lumora::generation::TaskStatus task;
  (void)lumora::generation::ReadTaskStatus(body, task);
  for (const auto& url : task.URLs()) (void)lumora::term::Printable(url);
  if (task.error) (void)lumora::term::Printable(task.error->message);
  lumora::json::Writer writer(/*indent=*/true);
  lumora::generation::WriteTaskStatus(writer, task);
  (void)std::move(writer).Finish();
  return 0;
}

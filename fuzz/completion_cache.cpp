// The completion cache: any bytes in the model-ID file are read without a
// crash, only names fit to hand to a shell come out, and what came out is
// written and read back unchanged.

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "completion/value_cache.hpp"
#include "platform/format.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string dir;
stdfs::path file;

bool fitForAShell(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  if (lumora::format::ValidUTF8(name) != name || lumora::format::HasControl(name)) return false;
  return name.find(' ') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/lumora-fuzz-cache-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  dir = lumora::completion::CacheDir(pattern, "");
  file = stdfs::path(dir) / "model-ids";
  stdfs::create_directories(file.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using lumora::completion::List;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const std::vector<std::string> names = lumora::completion::Cached(dir, List::kModelIDs);
  // A file over the cache's 1 MiB limit is ignored whole.
  const bool within_limit = size <= (std::size_t{1} << 20);
  if (names != (within_limit ? lumora::completion::ParseNames(text) : names)) std::abort();
  if (!within_limit && !names.empty()) std::abort();
  if (!std::is_sorted(names.begin(), names.end())) std::abort();
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) std::abort();
  for (const auto& name : names) {
    if (!fitForAShell(name)) std::abort();
  }
  if (lumora::completion::Replace(dir, List::kModelIDs, names)) {
    if (lumora::completion::Cached(dir, List::kModelIDs) != names) std::abort();
  }
  return 0;
}

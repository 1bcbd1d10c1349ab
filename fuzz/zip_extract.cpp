// Skill archive extraction into a scratch directory. Nothing may be written
// beside the target, whatever the archive holds.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "ventaro/service.hpp"

namespace {

namespace stdfs = std::filesystem;

stdfs::path sandbox;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/lumora-fuzz-zip-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  sandbox = pattern;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  const stdfs::path root = sandbox / "root";
  stdfs::create_directories(root);
  const stdfs::path target = root / "skill";
  (void)lumora::ventaro::ExtractZip(archive, target.string());
  for (const auto& entry : stdfs::directory_iterator(root)) {
    if (entry.path() != target) std::abort();  // written outside the target
  }
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
  return 0;
}

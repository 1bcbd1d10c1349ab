// The credential file: any text in ~/.config/lumora/config.yml is read
// without a crash, and what was read is written and read back unchanged.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/file_store.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string home;
stdfs::path file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/lumora-fuzz-home-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  home = pattern;
  file = stdfs::path(pattern) / ".config/lumora/config.yml";
  stdfs::create_directories(file.parent_path());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto read = lumora::config::FileLoadTokens(home);
  if (!read) std::abort();  // the fuzzer's inputs stay far below the size cap
  std::error_code ignored;
  stdfs::remove(file, ignored);
  std::ostringstream warnings;
  if (lumora::config::FileSaveTokens(home, *read, warnings)) {
    // A value changed on the way.
    const auto again = lumora::config::FileLoadTokens(home);
    if (!again || !(*again == *read)) std::abort();
  }
  return 0;
}

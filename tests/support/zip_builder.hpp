#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumora::testing {

// One member of an archive built for a test.
struct ZipMember {
  std::string name;
  std::string data;
  bool directory = false;
  std::uint32_t unix_mode = 0;  // stored as Unix attributes when non-zero
  bool stored = false;          // no compression, so the data can be found in the bytes
};

// A ZIP archive made with libzip from the members, in order.
std::string BuildZip(const std::vector<ZipMember>& members);

// The archive with the first byte of `data` changed where it lies in the bytes,
// so that its CRC-32 no longer matches (use a stored member).
std::string CorruptMember(std::string archive, const std::string& data);

}  // namespace lumora::testing

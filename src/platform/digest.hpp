#pragma once

#include <string>
#include <string_view>

// Message digests.
namespace lumora::digest {

// The SHA-256 digest of the data as 64 lowercase hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace lumora::digest

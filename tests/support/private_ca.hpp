#pragma once

#include <filesystem>

namespace lumora::testing {

// Makes, with the openssl tool, a private CA (ca.pem, ca.key) and a
// certificate it issued for 127.0.0.1 (server.pem, server.key) in `dir`, and
// hashed/ holding the CA as SSL_CERT_DIR wants it. False when openssl failed.
bool MakePrivateCA(const std::filesystem::path& dir);

}  // namespace lumora::testing

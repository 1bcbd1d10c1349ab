#pragma once

#include <string>

namespace lumora::buildinfo {

// The program version, set at build time ("v0.0.16").
const std::string& Version();

// The User-Agent header value: "lumora-cli/" followed by Version().
std::string UserAgent();

// The service's own domain; hosts equal to it or below it are routed through
// the managed-runtime proxy.
const char* ServiceDomain();

// Default base URLs of the remote services, set at build time.
const char* AccountBaseURL();
const char* ModelsBaseURL();
const char* GenerationBaseURL();
const char* ProxyBaseURL();
const char* DefaultVaskirProxyBaseURL();
const char* VentaroBaseURL();

}  // namespace lumora::buildinfo

/*
 * Exposes build-time settings through functions. The version is copied once into a function-local
 * static string, so callers can keep the returned reference. The user agent is rebuilt from it on
 * each call. The base URLs come back as the settings' own C strings.
 */
#include "buildinfo/buildinfo.hpp"

#include "buildinfo/settings.hpp"

namespace lumora::buildinfo {

const std::string& Version() {
  static const std::string version = settings::kVersion;
  return version;
}

std::string UserAgent() { return "lumora-cli/" + Version(); }

const char* ServiceDomain() { return settings::kServiceDomain; }
const char* AccountBaseURL() { return settings::kAccountBaseURL; }
const char* ModelsBaseURL() { return settings::kModelsBaseURL; }
const char* GenerationBaseURL() { return settings::kGenerationBaseURL; }
const char* ProxyBaseURL() { return settings::kProxyBaseURL; }
const char* DefaultVaskirProxyBaseURL() { return settings::kDefaultVaskirProxyBaseURL; }
const char* VentaroBaseURL() { return settings::kVentaroBaseURL; }

}  // namespace lumora::buildinfo

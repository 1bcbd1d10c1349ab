#pragma once

#include <string>

#include "platform/env.hpp"
#include "platform/http.hpp"

// Routing through the managed runtime's proxy gateway, computed from the
// environment given at each call.
namespace lumora::config {

// True when LUMORA_RUNTIME names vaskir or a managed token is present.
bool UseVaskirProxy(const env::Environment& environment);

// The proxy base URL; empty when the proxy is not in use or no valid URL is set.
std::string VaskirProxyBaseURL(const env::Environment& environment);

// The URL to call instead of `url`: URLs on the service domain are routed
// through the proxy base; any other URL comes back unchanged.
std::string RewriteURLThroughVaskirProxy(const env::Environment& environment,
                                         const std::string& url);

// The runtime's identifying headers; empty when none applies.
http::Headers VaskirRuntimeHeaders(const env::Environment& environment);

// The proxy base URL derived from GATEWAY_URL; empty when there is none.
std::string VaskirProxyBaseURLFromGatewayEnv(const env::Environment& environment);

// An absolute URL reduced to scheme, user information, host and path without
// trailing "/"; empty when `text` is no absolute URL.
std::string NormalizeAbsoluteURL(const std::string& text);

}  // namespace lumora::config

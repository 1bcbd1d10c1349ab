/*
 * Decides whether requests go through the managed runtime's proxy, and computes the proxy base
 * URL. That base comes from GATEWAY_URL with "/vaskir-proxy" appended, or else from the built-in
 * default. RewriteURLThroughVaskirProxy uses the base to reroute URLs whose host is the service
 * domain or one of its subdomains, keeping their path, query and fragment. VaskirRuntimeHeaders
 * turns the runtime's identifying variables into request headers. Every function reads the
 * environment passed in at each call and keeps no state of its own.
 */
#include "config/proxy.hpp"

#include "buildinfo/buildinfo.hpp"
#include "config/config.hpp"
#include "platform/format.hpp"
#include "platform/url.hpp"

namespace lumora::config {
namespace {

const char kProxySuffix[] = "/vaskir-proxy";

void trimTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

std::string hostWithoutPort(const std::string& host) {
  // A bracketed IPv6 literal such as "[::1]:8080" yields "::1" (close is 4, so substr(1, 3));
  // without a closing bracket, everything after "[" is kept.
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    return host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  // Otherwise the host is cut at the first colon, so "host:443" gives "host"; with no colon, find
  // returns npos and the whole host comes back.
  return host.substr(0, host.find(':'));
}

}  // namespace

bool UseVaskirProxy(const env::Environment& environment) {
  return RuntimeFromEnv(environment) == "vaskir" || !ManagedTokenFromEnv(environment).token.empty();
}

std::string NormalizeAbsoluteURL(const std::string& text) {
  const std::string trimmed(format::TrimSpace(text));
  if (trimmed.empty()) return "";
  auto u = url::Parse(trimmed);
  if (!u || u->scheme.empty() || u->host.empty()) return "";
  // Query and fragment are dropped so the result can act as a base that other paths are joined to.
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  trimTrailingSlashes(u->path);
  std::string out = u->String();
  // The serialized text is trimmed again so no trailing slash remains, whatever String() writes.
  trimTrailingSlashes(out);
  return out;
}

std::string VaskirProxyBaseURLFromGatewayEnv(const env::Environment& environment) {
  const std::string normalized = NormalizeAbsoluteURL(environment.Get("GATEWAY_URL"));
  if (normalized.empty()) return "";
  auto u = url::Parse(normalized);
  if (!u) return "";
  trimTrailingSlashes(u->path);
  if (!u->path.ends_with(kProxySuffix)) u->path += kProxySuffix;
  std::string out = u->String();
  trimTrailingSlashes(out);
  return out;
}

std::string VaskirProxyBaseURL(const env::Environment& environment) {
  if (!UseVaskirProxy(environment)) return "";
  // GATEWAY_URL takes precedence; the built-in default is used only when it is unset or not an
  // absolute URL.
  if (auto from_gateway = VaskirProxyBaseURLFromGatewayEnv(environment); !from_gateway.empty()) {
    return from_gateway;
  }
  return NormalizeAbsoluteURL(buildinfo::DefaultVaskirProxyBaseURL());
}

std::string RewriteURLThroughVaskirProxy(const env::Environment& environment,
                                         const std::string& input) {
  const std::string base_text = VaskirProxyBaseURL(environment);
  if (base_text.empty()) return input;
  auto target = url::Parse(input);
  // Unparsable or host-less input, like any URL off the service domain below, comes back exactly
  // as given.
  if (!target || target->host.empty()) return input;
  const std::string host = format::Lower(hostWithoutPort(target->host));
  const std::string domain = buildinfo::ServiceDomain();
  // The host is lowercased and stripped of its port. With domain "d.com", "api.d.com" matches but
  // "evild.com" does not, because the suffix test includes the dot.
  if (host != domain && !host.ends_with("." + domain)) return input;
  auto base = url::Parse(base_text);
  if (!base || base->host.empty()) return input;

  // Scheme, host and any user information come from the proxy base; only path, query and fragment
  // come from the target.
  url::URL out = *base;
  std::string base_path = base->path;
  trimTrailingSlashes(base_path);
  std::string_view rest = target->path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  out.path = base_path + "/" + std::string(rest);
  out.raw_query = target->raw_query;
  out.force_query = target->force_query;
  out.fragment = target->fragment;
  return out.String();
}

http::Headers VaskirRuntimeHeaders(const env::Environment& environment) {
  static const std::pair<const char*, const char*> kRows[] = {
      {"VASKIR_SESSION_ID", "X-Vaskir-Session-ID"},
      {"VASKIR_TURN_ID", "X-Vaskir-Turn-ID"},
      {"VASKIR_MESSAGE_ID", "X-Vaskir-Message-ID"},
      {"VASKIR_AGENT_UUID", "X-Vaskir-Agent-UUID"},
      {"VASKIR_WORKSPACE_ID", "X-Vaskir-Workspace-ID"},
      {"VASKIR_AGENT_TEMP_ID", "X-Vaskir-Agent-Temp-ID"},
      {"VASKIR_SANDBOX_ID", "X-Vaskir-Sandbox-ID"},
  };
  http::Headers headers;
  // The token-kind header depends on VASKIR_EXEC_TOKEN alone; a VASKIR_TOKEN does not add it.
  if (!environment.GetTrimmed("VASKIR_EXEC_TOKEN").empty()) {
    headers.emplace_back("X-Vaskir-Token-Kind", "execution");
  }
  // Headers follow the table's order, and variables that are unset or blank after trimming add no
  // header.
  for (const auto& [variable, header] : kRows) {
    if (auto value = environment.GetTrimmed(variable); !value.empty()) {
      headers.emplace_back(header, value);
    }
  }
  return headers;
}

}  // namespace lumora::config

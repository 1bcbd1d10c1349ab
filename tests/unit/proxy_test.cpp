/*
 * Checks how the environment decides whether requests go through the managed runtime's proxy, what
 * proxy base URL results, how URLs on the service domain are rewritten onto it, and which runtime
 * headers are sent. Each case builds an Environment from exactly its own variables, so the real
 * process environment has no effect.
 */
#include "config/proxy.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/env.hpp"

namespace lumora::config {
namespace {

using Env = std::map<std::string, std::string>;

// Exactly the given variables, all others unset.
env::Environment environmentOf(const Env& variables) {
  return env::Environment({variables.begin(), variables.end()});
}

// Renders the variables for failure messages, with quotes so that blank values stay visible.
std::string describe(const Env& env) {
  std::string out;
  for (const auto& [name, value] : env) out += name + "=\"" + value + "\" ";
  return out.empty() ? "(no variables)" : out;
}

// The proxy is on when the runtime variable, trimmed and compared without case, names the runtime
// exactly, or when either token variable is non-blank; a gateway alone does nothing. The base is
// the gateway plus the proxy suffix, or the built-in fallback when the gateway is blank or has no
// scheme.
TEST(ProxyTest, UseAndBaseURLFollowRuntimeTokenAndGateway) {
  const std::string fallback = "https://gateway.vaskir.dev/vaskir-proxy";
  struct Case {
    Env env;
    bool use;
    std::string base;
  };
  const Case cases[] = {
      {{}, false, ""},
      {{{"GATEWAY_URL", "https://gw.example.com"}}, false, ""},
      {{{"LUMORA_RUNTIME", " VASKIR "}}, true, fallback},
      {{{"LUMORA_RUNTIME", "\tvaskir\n"}}, true, fallback},
      {{{"LUMORA_RUNTIME", "vaskir2"}}, false, ""},
      {{{"LUMORA_RUNTIME", "other"}, {"VASKIR_TOKEN", "t"}}, true, fallback},
      {{{"VASKIR_EXEC_TOKEN", "t"}}, true, fallback},
      {{{"VASKIR_TOKEN", "   "}}, false, ""},
      {{{"VASKIR_EXEC_TOKEN", " "}, {"VASKIR_TOKEN", "\t"}}, false, ""},
      {{{"VASKIR_TOKEN", "t"}, {"GATEWAY_URL", "https://gw.example.com/api"}},
       true,
       "https://gw.example.com/api/vaskir-proxy"},
      // A gateway without scheme is not valid; the build default takes over.
      {{{"VASKIR_TOKEN", "t"}, {"GATEWAY_URL", "gw.example.com"}}, true, fallback},
      {{{"VASKIR_TOKEN", "t"}, {"GATEWAY_URL", "   "}}, true, fallback},
  };
  for (const auto& c : cases) {
    const env::Environment environment = environmentOf(c.env);
    EXPECT_EQ(UseVaskirProxy(environment), c.use) << describe(c.env);
    EXPECT_EQ(VaskirProxyBaseURL(environment), c.base) << describe(c.env);
  }
}

TEST(ProxyTest, GatewayURLBecomesTheProxyBase) {
  // The gateway is normalised first: trimmed, query, fragment and trailing slashes dropped, scheme
  // lowercased. The suffix is then appended unless the path already ends with exactly that
  // segment. Text without a scheme and host gives an empty result.
  const std::pair<std::string, std::string> cases[] = {
      {"https://gw.example.com/", "https://gw.example.com/vaskir-proxy"},
      {"https://gw.example.com", "https://gw.example.com/vaskir-proxy"},
      {"https://gw.example.com/api", "https://gw.example.com/api/vaskir-proxy"},
      {"https://gw.example.com/vaskir-proxy/", "https://gw.example.com/vaskir-proxy"},
      {"https://gw.example.com/api/vaskir-proxy", "https://gw.example.com/api/vaskir-proxy"},
      {"https://gw.example.com/api?token=x#frag", "https://gw.example.com/api/vaskir-proxy"},
      {"  https://gw.example.com/api//  ", "https://gw.example.com/api/vaskir-proxy"},
      {"https://u:p@gw.example.com:8443/p", "https://u:p@gw.example.com:8443/p/vaskir-proxy"},
      {"HTTP://gw.example.com/x", "http://gw.example.com/x/vaskir-proxy"},
      // The suffix is matched exactly: case and the leading "/" count.
      {"https://gw.example.com/Vaskir-Proxy", "https://gw.example.com/Vaskir-Proxy/vaskir-proxy"},
      {"https://gw.example.com/my-vaskir-proxy",
       "https://gw.example.com/my-vaskir-proxy/vaskir-proxy"},
      {"gw.example.com", ""},
      {"gw.example.com:8080/api", ""},
      {"/api", ""},
      {"", ""},
      {"https://", ""},
  };
  for (const auto& [gateway, expected] : cases) {
    EXPECT_EQ(VaskirProxyBaseURLFromGatewayEnv(environmentOf({{"GATEWAY_URL", gateway}})), expected)
        << gateway;
  }
}

TEST(ProxyTest, NormalizeKeepsSchemeUserHostAndPath) {
  // User info, port and valid percent escapes are kept. mailto and file URLs, scheme-relative or
  // scheme-less text, an unclosed bracket or a malformed escape all give an empty result.
  const std::pair<std::string, std::string> cases[] = {
      {" https://h.example/p/?q=1#f ", "https://h.example/p"},
      {"https://h.example/", "https://h.example"},
      {"https://h.example/a/b///", "https://h.example/a/b"},
      {"https://user:pw@h.example:81/a", "https://user:pw@h.example:81/a"},
      {"https://h.example/a%20b", "https://h.example/a%20b"},
      {"mailto:someone@h.example", ""},
      {"file:///etc/passwd", ""},
      {"//h.example/a", ""},
      {"h.example/a", ""},
      {"https://[::1", ""},
      {"https://h.example/a%zz", ""},
      {"\t\n", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(NormalizeAbsoluteURL(text), expected) << text;
  }
}

TEST(ProxyTest, RewritesOnlyServiceDomainURLs) {
  const std::string base = "https://gw.example.com/api/vaskir-proxy";
  // A host qualifies when it equals the service domain or ends in "." plus the domain, whatever
  // its case, scheme, port or user info. Scheme, host and those parts are replaced by the base,
  // while path, query and fragment are kept and leading slashes are collapsed. Lookalike hosts, a
  // domain placed before '@', relative paths and malformed escapes pass through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.lumora.cloud/model/v1/generation/task/abc?x=1&y=2",
       base + "/model/v1/generation/task/abc?x=1&y=2"},
      {"https://models.lumora.cloud/v1/models#top", base + "/v1/models#top"},
      {"https://lumora.cloud/x", base + "/x"},
      {"https://API.Lumora.Cloud/x", base + "/x"},
      {"https://api.lumora.cloud:8443/x", base + "/x"},
      {"http://api.lumora.cloud/x", base + "/x"},
      {"https://api.lumora.cloud", base + "/"},
      {"https://api.lumora.cloud//x", base + "/x"},
      {"https://api.lumora.cloud/a%2Fb?q=%20", base + "/a%2Fb?q=%20"},
      {"https://someone@api.lumora.cloud/x", base + "/x"},
      {"https://notlumora.cloud/x", "https://notlumora.cloud/x"},
      {"https://lumora.cloud.example.com/x", "https://lumora.cloud.example.com/x"},
      {"https://api.lumora.cloud@example.com/x", "https://api.lumora.cloud@example.com/x"},
      {"https://example.com/x", "https://example.com/x"},
      {"/relative/path", "/relative/path"},
      {"https://api.lumora.cloud/bad%zz", "https://api.lumora.cloud/bad%zz"},
  };
  const env::Environment environment =
      environmentOf({{"VASKIR_TOKEN", "t"}, {"GATEWAY_URL", "https://gw.example.com/api"}});
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(RewriteURLThroughVaskirProxy(environment, url), expected) << url;
  }
}

TEST(ProxyTest, RewriteTakesSchemeUserAndPortFromTheProxyBase) {
  const env::Environment environment =
      environmentOf({{"LUMORA_RUNTIME", "vaskir"}, {"GATEWAY_URL", "http://u:p@127.0.0.1:8080/"}});
  // Scheme, credentials and port all come from the gateway, not from the URL being rewritten.
  EXPECT_EQ(RewriteURLThroughVaskirProxy(environment, "https://api.lumora.cloud/v1/x?a=b"),
            "http://u:p@127.0.0.1:8080/vaskir-proxy/v1/x?a=b");
}

TEST(ProxyTest, WithoutTheProxyNothingIsRewritten) {
  // A gateway with neither the runtime variable nor a token leaves every URL as given.
  const env::Environment environment = environmentOf({{"GATEWAY_URL", "https://gw.example.com"}});
  for (const std::string url : {"https://api.lumora.cloud/v1/x", "https://example.com/y"}) {
    EXPECT_EQ(RewriteURLThroughVaskirProxy(environment, url), url);
  }
}

TEST(ProxyTest, RuntimeHeadersInOrderForNonBlankVariables) {
  struct Case {
    Env env;
    http::Headers expected;
  };
  // Headers come in a fixed order, one for each non-blank variable, with the value trimmed. The
  // plain token adds nothing, and the token-kind header appears only for a non-blank execution
  // token, with the fixed value "execution".
  const Case cases[] = {
      {{}, {}},
      {{{"VASKIR_TOKEN", "t"}}, {}},
      {{{"VASKIR_EXEC_TOKEN", "  "}, {"VASKIR_TOKEN", "t"}}, {}},
      {{{"VASKIR_EXEC_TOKEN", "secret"}, {"VASKIR_SESSION_ID", " s1 "}},
       {{"X-Vaskir-Token-Kind", "execution"}, {"X-Vaskir-Session-ID", "s1"}}},
      {{{"VASKIR_TURN_ID", "\t"}, {"VASKIR_SANDBOX_ID", "box"}}, {{"X-Vaskir-Sandbox-ID", "box"}}},
      {{{"VASKIR_EXEC_TOKEN", "e"},
        {"VASKIR_SESSION_ID", "s"},
        {"VASKIR_TURN_ID", "t"},
        {"VASKIR_MESSAGE_ID", "m"},
        {"VASKIR_AGENT_UUID", "u"},
        {"VASKIR_WORKSPACE_ID", "w"},
        {"VASKIR_AGENT_TEMP_ID", "a"},
        {"VASKIR_SANDBOX_ID", "b"}},
       {{"X-Vaskir-Token-Kind", "execution"},
        {"X-Vaskir-Session-ID", "s"},
        {"X-Vaskir-Turn-ID", "t"},
        {"X-Vaskir-Message-ID", "m"},
        {"X-Vaskir-Agent-UUID", "u"},
        {"X-Vaskir-Workspace-ID", "w"},
        {"X-Vaskir-Agent-Temp-ID", "a"},
        {"X-Vaskir-Sandbox-ID", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VaskirRuntimeHeaders(environmentOf(c.env)), c.expected) << describe(c.env);
  }
}

}  // namespace
}  // namespace lumora::config

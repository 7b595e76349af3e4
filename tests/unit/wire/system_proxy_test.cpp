// Which proxy the environment names for a URL.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/system_proxy.h"

namespace {

using wire::ProxyFor;
using wire::ProxyVariables;

// Each row is one lookup, and the expected value is an optional so that "go direct" (nullopt)
// stays apart from a proxy with empty text. The rows with a no_proxy entry keep both proxies set,
// so a nullopt there can only come from the no_proxy match.
TEST(SystemProxy, TheSchemesVariableNamesTheProxyUnlessNoProxyMatches) {
  const ProxyVariables both{std::string("http://p1:3128"), std::string("p2:8080"), std::nullopt};
  struct Case {
    const char* why;
    const char* url;
    // Filled by position: the proxy for http, the proxy for https, then the no_proxy list. An
    // empty {} leaves all three unset.
    ProxyVariables variables;
    std::optional<std::string> proxy;
  } cases[] = {
      {"http URL, http_proxy", "http://docs.example/mcp/", both, std::string("http://p1:3128")},
      {"https URL, https_proxy without a scheme", "https://docs.example/mcp/", both, std::string("http://p2:8080")},
      {"no variable: direct", "https://docs.example/mcp/", {}, std::nullopt},
      {"only http_proxy: https goes direct", "https://d/", {std::string("http://p1"), std::nullopt, std::nullopt},
       std::nullopt},
      {"blank proxy: direct", "http://d/", {std::string("  "), std::nullopt, std::nullopt}, std::nullopt},
      {"not a URL: direct", "docs.example", both, std::nullopt},
      {"no_proxy *", "http://d/", {both.httpProxy, both.httpsProxy, std::string("*")}, std::nullopt},
      {"no_proxy names the host", "http://docs.example:8000/x",
       {both.httpProxy, both.httpsProxy, std::string("other, docs.example")}, std::nullopt},
      {"no_proxy names a parent domain", "https://mcp.Docs.Example/",
       {both.httpProxy, both.httpsProxy, std::string(".docs.example")}, std::nullopt},
      {"no_proxy domain without the dot", "https://mcp.docs.example/",
       {both.httpProxy, both.httpsProxy, std::string("docs.example")}, std::nullopt},
      {"a suffix that is no domain does not match", "https://mydocs.example/",
       {both.httpProxy, both.httpsProxy, std::string("docs.example")}, std::string("http://p2:8080")},
      {"no_proxy with the URL's port", "http://127.0.0.1:8000/mcp/",
       {both.httpProxy, both.httpsProxy, std::string("127.0.0.1:8000")}, std::nullopt},
      {"no_proxy with another port", "http://127.0.0.1:8000/mcp/",
       {both.httpProxy, both.httpsProxy, std::string("127.0.0.1:9000")}, std::string("http://p1:3128")},
      {"the default port counts", "https://d/", {both.httpProxy, both.httpsProxy, std::string("d:443")},
       std::nullopt},
      {"IPv6 literal", "http://[::1]:8000/", {both.httpProxy, both.httpsProxy, std::string("::1")}, std::nullopt},
      {"user info is not the host", "http://docs.example@evil.example/",
       {both.httpProxy, both.httpsProxy, std::string("docs.example")}, std::string("http://p1:3128")},
  };
  // The rows share this one expectation, so the streamed reason is what tells a failing row from
  // the others. EXPECT lets the remaining rows run after a failure.
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(c.url, c.variables), c.proxy) << c.why;
}

}  // namespace

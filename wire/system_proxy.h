// The proxy that the user's environment names for a URL, the way command-line HTTP clients on
// Linux read it: https_proxy (or HTTPS_PROXY) for https URLs, http_proxy for http URLs (only in
// lower case: a CGI program's HTTP_PROXY may come from a request header), and no_proxy (or
// NO_PROXY) for the hosts reached directly. The HTTP library itself reads none of them.
//
// Thread contract: pure, except SystemProxyFor, which reads the environment; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace wire {

struct ProxyVariables {
  std::optional<std::string> httpProxy;   // http_proxy
  std::optional<std::string> httpsProxy;  // https_proxy, else HTTPS_PROXY
  std::optional<std::string> noProxy;     // no_proxy, else NO_PROXY
};

// The proxy URL for url, or nothing for a direct connection. A proxy given without a scheme is
// taken as http://. no_proxy is a comma-separated list: "*" for every host, else host names
// (matching the host and its subdomains; a leading dot is optional), IP addresses, each with an
// optional ":port" that must then match as well.
std::optional<std::string> ProxyFor(std::string_view url, const ProxyVariables& variables);

// ProxyFor with the variables of this process's environment.
std::optional<std::string> SystemProxyFor(std::string_view url);

}  // namespace wire

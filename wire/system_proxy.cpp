// The environment's proxy for a URL.
#include "wire/system_proxy.h"

#include <cctype>

#include "platform/process.h"

namespace wire {

namespace {

// The cast keeps bytes above 127 from reaching tolower as negative values, for which its behavior
// is undefined.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// The result is a view into the caller's text, so it must not outlive it; a text of blanks alone
// gives an empty view.
std::string_view Trim(std::string_view text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::string port;    // as written, or the scheme's default
};

std::optional<UrlTarget> TargetOf(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  UrlTarget target;
  target.scheme = Lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  // The authority is cut off first, so that an '@' or ':' in the path or query is not taken for
  // user info or a port.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  target.host = Lower(host);
  target.port = port.empty() ? (target.scheme == "https" ? "443" : "80") : std::string(port);
  return target;
}

// Both sides are compared as text, with no name lookup and no rewriting of addresses, so an IP
// address matches only in the same spelling, letter case aside.
bool EntryMatches(std::string_view entry, const UrlTarget& target) {
  entry = Trim(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string_view host = entry, port;
  if (entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
  } else if (entry.find(':') == entry.rfind(':') && entry.find(':') != std::string_view::npos) {
    // One colon: host and port. More than one: a bare IPv6 address.
    size_t c = entry.find(':');
    host = entry.substr(0, c);
    port = entry.substr(c + 1);
  }
  // An entry without a port covers every port of its host.
  if (!port.empty() && port != target.port) return false;
  std::string name = Lower(host);
  if (!name.empty() && name.front() == '.') name.erase(0, 1);
  if (name.empty()) return false;
  if (target.host == name) return true;
  // The character before the suffix must be a dot: "example.com" covers "api.example.com" but not
  // "myexample.com". The size test comes first, so the index of that dot cannot fall below zero.
  return target.host.size() > name.size() &&
         target.host.compare(target.host.size() - name.size(), name.size(), name) == 0 &&
         target.host[target.host.size() - name.size() - 1] == '.';
}

bool Bypassed(const std::optional<std::string>& noProxy, const UrlTarget& target) {
  if (!noProxy) return false;
  std::string_view list = *noProxy;
  size_t start = 0;
  // start may equal the size after a trailing comma; that last entry is empty and matches nothing,
  // and the next step ends the loop.
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    if (EntryMatches(list.substr(start, end - start), target)) return true;
    start = end + 1;
  }
  return false;
}

// A blank variable counts as unset, which lets the caller fall back to the other spelling.
std::optional<std::string> NonEmpty(const char* name) {
  auto value = platform::EnvironmentVariable(name);
  if (value && Trim(*value).empty()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> ProxyFor(std::string_view url, const ProxyVariables& variables) {
  auto target = TargetOf(url);
  if (!target) return std::nullopt;
  // Stays null for a scheme other than http and https, which then means a direct connection.
  const std::optional<std::string>* proxy = nullptr;
  if (target->scheme == "https")
    proxy = &variables.httpsProxy;
  else if (target->scheme == "http")
    proxy = &variables.httpProxy;
  if (proxy == nullptr || !*proxy) return std::nullopt;
  std::string value(Trim(**proxy));
  if (value.empty() || Bypassed(variables.noProxy, *target)) return std::nullopt;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

std::optional<std::string> SystemProxyFor(std::string_view url) {
  ProxyVariables variables;
  variables.httpProxy = NonEmpty("http_proxy");
  variables.httpsProxy = NonEmpty("https_proxy");
  // Read only when the lower-case name is unset or blank, so the lower-case one wins when both are
  // set.
  if (!variables.httpsProxy) variables.httpsProxy = NonEmpty("HTTPS_PROXY");
  variables.noProxy = NonEmpty("no_proxy");
  if (!variables.noProxy) variables.noProxy = NonEmpty("NO_PROXY");
  return ProxyFor(url, variables);
}

}  // namespace wire

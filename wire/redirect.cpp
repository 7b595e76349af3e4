// Same-origin redirect targets, read with the HTTP library's URL parser.
#include "wire/redirect.h"

#include <cpprest/uri_builder.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include "wire/library_text.h"

namespace wire {

namespace {

using library::FromLibrary;
using library::ToLibrary;

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The port a URL reaches: its own, else its scheme's; 0 for a scheme without one.
int PortOf(const web::uri& url) {
  if (url.port() > 0) return url.port();
  std::string scheme = Lowered(std::string(FromLibrary(url.scheme())));
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

bool SameOrigin(const web::uri& from, const web::uri& to) {
  return Lowered(std::string(FromLibrary(from.scheme()))) == Lowered(std::string(FromLibrary(to.scheme()))) &&
         Lowered(std::string(FromLibrary(from.host()))) == Lowered(std::string(FromLibrary(to.host()))) &&
         PortOf(from) != 0 && PortOf(from) == PortOf(to);
}

}  // namespace

std::optional<std::string> SameOriginRedirectTarget(const std::string& url, std::string_view location) {
  if (location.empty()) return std::nullopt;
  try {
    web::uri from(ToLibrary(url));
    web::uri to(from.resolve_uri(ToLibrary(location)));
    if (to.host().empty() || !SameOrigin(from, to)) return std::nullopt;
    web::uri_builder sent(to);
    sent.set_fragment(library::String());
    return std::string(FromLibrary(sent.to_string()));
  } catch (const std::exception&) {
    return std::nullopt;  // no URL the library can read (or text that is not UTF-8): not followed
  }
}

}  // namespace wire

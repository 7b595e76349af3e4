// Where a redirect may lead a request: only back to the origin it was sent to. A request that
// carries a session (the documentation server's) must never travel to another host, port or
// scheme, whatever the server's Location says; within its origin it may move to another path.
//
// Thread contract: pure functions; any thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace wire {

// The URL that location (absolute, or relative to url) names, when it has url's scheme, host and
// port (a port left out read as the scheme's own, names compared ignoring case); nullopt for
// another origin, or for a location that is no URL. The fragment is dropped: it is never sent.
std::optional<std::string> SameOriginRedirectTarget(const std::string& url, std::string_view location);

}  // namespace wire

// Where a redirect may lead a request: only within the origin it was sent to.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "wire/redirect.h"

namespace {

TEST(SameOriginRedirectTarget, FollowsWithinTheOriginAndNeverToAnother) {
  struct Case {
    const char* from;
    const char* location;
    std::optional<std::string> target;  // nullopt: not followed
  } cases[] = {
      // Within the origin: a path of its own, relative or whole, the scheme's port said or not.
      {"http://127.0.0.1:8000/mcp/", "/v2/mcp/", "http://127.0.0.1:8000/v2/mcp/"},
      {"http://127.0.0.1:8000/mcp/", "next", "http://127.0.0.1:8000/mcp/next"},
      {"http://127.0.0.1:8000/mcp/", "../up?x=1", "http://127.0.0.1:8000/up?x=1"},
      {"https://docs.example/mcp/", "https://docs.example:443/v2/", "https://docs.example:443/v2/"},
      {"http://docs.example:80/mcp/", "http://docs.example/v2/", "http://docs.example/v2/"},
      {"https://docs.example/mcp/", "HTTPS://DOCS.EXAMPLE/v2/", "https://docs.example/v2/"},
      {"https://docs.example/mcp/", "/v2/#part", "https://docs.example/v2/"},
      // Another origin: host, port, scheme; a host given without a scheme; no URL at all.
      {"https://docs.example/mcp/", "https://evil.example/mcp/", std::nullopt},
      {"https://docs.example/mcp/", "//evil.example/mcp/", std::nullopt},
      {"https://docs.example/mcp/", "https://docs.example.evil.example/mcp/", std::nullopt},
      {"http://127.0.0.1:8000/mcp/", "http://127.0.0.1:8001/mcp/", std::nullopt},
      {"http://127.0.0.1:8000/mcp/", "http://localhost:8000/mcp/", std::nullopt},
      {"https://docs.example/mcp/", "http://docs.example/mcp/", std::nullopt},
      {"http://docs.example/mcp/", "https://docs.example/mcp/", std::nullopt},
      {"https://docs.example/mcp/", "https://docs.example:8443/mcp/", std::nullopt},
      {"https://docs.example/mcp/", "", std::nullopt},
      {"https://docs.example/mcp/", "http://[::1", std::nullopt},
      {"https://docs.example/mcp/", "/caf\xc3", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wire::SameOriginRedirectTarget(c.from, c.location), c.target) << c.from << " -> " << c.location;
  }
}

}  // namespace

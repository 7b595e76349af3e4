// Test support: the HTTP request a loopback test peer reads from a connection, parsed the same
// way on every system; each system's peer gives it its own way of receiving bytes.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Header names compare ignoring case; nothing when the header was not sent.
  std::optional<std::string> Header(const std::string& name) const;
};

// Receives up to size bytes into buffer: how many, 0 when the peer has closed, less on an error.
using ReceiveBytes = std::function<long(char* buffer, size_t size)>;

// Reads one request: its head up to the blank line, then the body as long as Content-Length says.
// False when the connection ends (or fails) first, or the request line is not a method, a path
// and a version.
bool ReadHttpRequest(const ReceiveBytes& receive, ReceivedRequest& request);

}  // namespace testsupport

// Test support: reading an HTTP request from a connection, with no system call of its own.
#include "support/http_request.h"

#include <cctype>

namespace testsupport {

namespace {

// Turns the bytes of one connection into a ReceivedRequest, pulling them through the caller's
// receive function. ReadHttpRequest gathers the head, splits it into request line and headers,
// then fills the body to the announced length. Header searches in order of arrival, so the first
// of a repeated header is returned.
bool EqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReceivedRequest::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (EqualIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

bool ReadHttpRequest(const ReceiveBytes& receive, ReceivedRequest& request) {
  std::string buffer;
  char chunk[4096];
  size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    long n = receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buffer.substr(0, end);
  // A receive may run past the blank line, so the start of the body can already be here; the last
  // loop asks only for the rest.
  request.body = buffer.substr(end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The first and last space bound the path: "POST /mcp/ HTTP/1.1" has them at 4 and 10, which
  // gives "/mcp/". A line with a single space makes a equal b and is refused.
  size_t a = first.find(' '), b = first.rfind(' ');
  if (a == std::string::npos || a == b) return false;
  request.method = first.substr(0, a);
  request.path = first.substr(a + 1, b - a - 1);
  size_t length = 0;
  while (lineEnd != std::string::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (EqualIgnoringCase(name, "Content-Length")) length = std::stoul(value);
    request.headers.emplace_back(name, value);
  }
  while (request.body.size() < length) {
    long n = receive(chunk, sizeof chunk);
    if (n <= 0) return false;
    request.body.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace testsupport

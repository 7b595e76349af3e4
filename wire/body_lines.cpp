// Lines taken out of a body as it arrives.
#include "wire/body_lines.h"

#include "wire/http.h"

namespace wire {

// A CR at the very end of what has come may be the first half of a CR LF: it waits for more.
std::optional<std::string> BodyLines::Take(size_t maxBytes) {
  size_t end = pending.find_first_of("\r\n", scanned);
  scanned = end == std::string::npos ? pending.size() : end;
  if (end != std::string::npos && end > maxBytes) end = std::string::npos;
  if (end == std::string::npos) {
    if (pending.size() > maxBytes)
      throw HttpLineTooLong("a line of the answer is longer than " + std::to_string(maxBytes) + " bytes");
    if (!ended || pending.empty()) return std::nullopt;
    std::string last = std::move(pending);
    pending.clear();
    scanned = 0;
    return last;
  }
  size_t next = end + 1;
  if (pending[end] == '\r') {
    if (next == pending.size() && !ended) return std::nullopt;
    if (next < pending.size() && pending[next] == '\n') ++next;
  }
  std::string line = pending.substr(0, end);
  pending.erase(0, next);
  scanned = 0;
  return line;
}

}  // namespace wire

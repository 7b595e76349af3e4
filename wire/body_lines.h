// The lines of a body as event streams are read: bytes as they arrive, taken out line by line,
// each without its end (LF, CR LF or CR), whichever client brought them.
//
// Thread contract: one reader at a time; no lock of its own.
#pragma once
#include <cstddef>
#include <optional>
#include <string>

namespace wire {

struct BodyLines {
  // Body bytes read but not yet handed out as lines.
  std::string pending;
  // How much of pending is known to hold no line end: a long line is scanned once, not again at
  // every chunk that adds to it.
  size_t scanned = 0;
  // The body has ended: what is pending is its last line.
  bool ended = false;

  // The next whole line (the rest of the body once it has ended); nullopt when more must come
  // first. Throws HttpLineTooLong when maxBytes bytes are pending without an end of line.
  std::optional<std::string> Take(size_t maxBytes);
};

}  // namespace wire

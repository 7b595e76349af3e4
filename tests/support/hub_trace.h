// Test support: the hub's trace file read back as lines and messages.
#pragma once
#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

struct TraceEntry {
  std::string raw;        // the whole line, without its CR LF
  bool isLine = false;    // a trace line (not a marker or a blank)
  bool mainThread = false;
  unsigned long processId = 0;
  std::string component, area, message;
};

// The text of a UTF-16LE trace file split at CR LF (the byte order mark removed).
std::vector<TraceEntry> ReadTrace(const std::string& path);
// True when the line has every field of a trace line, in order.
bool IsWellFormedTraceLine(const std::string& line);
// Waits until the default trace file of home holds a line of that component and area; false
// after the limit.
bool WaitForTraceLine(const std::string& home, const std::string& component, const std::string& area,
                      std::chrono::milliseconds limit);

// The same for a line whose message holds that text.
bool WaitForTraceMessage(const std::string& home, const std::string& component, const std::string& area,
                         const std::string& text, std::chrono::milliseconds limit);

// The messages of the default trace file of home with that component and area, in order.
std::vector<std::string> TraceMessages(const std::string& home, const std::string& component,
                                       const std::string& area);

// The message of the hub's last exit line ("stdin closed, exiting" and the like), or "" without
// one. Read by its component and area, not its place: a line of another thread (a late answer
// of the documentation server to the startup scan) may come between it and the end marker.
std::string ExitMessageOf(const std::vector<TraceEntry>& trace);

// The default trace file of a hub run with IsolatedEnvironment(home).
std::string DefaultTracePath(const std::string& home);

}  // namespace testsupport

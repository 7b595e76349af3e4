// Test support: reading the trace file back.
#include "support/hub_trace.h"

#include <regex>
#include <thread>

#include "support/subprocess.h"

namespace testsupport {

namespace {
// Reads the hub's trace file into entries and searches them by component and area. ReadTrace cuts
// the text at CR LF and matches each piece against kLine, whose groups it reads by number, so a
// group added or moved here must be followed there. Pieces that do not match stay in the result
// with isLine false, and the searches pass over them. Nothing is cached: each poll of
// WaitForTraceMessage reads the file anew and so sees lines written since.
const std::regex kLine(
    "\\[ ZELMORAMCPHUB - \\((M|T)\\) - ([1-9][0-9]*) - ([1-9][0-9]*)\\]\t"
    "\\[[0-3][0-9]/[01][0-9]/[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{3}\\]\t"
    "([A-Za-z]+)::([A-Za-z_/]+) --\t([^\r\n]*)");
}  // namespace

bool IsWellFormedTraceLine(const std::string& line) { return std::regex_match(line, kLine); }

std::vector<TraceEntry> ReadTrace(const std::string& path) {
  std::string text = Utf16LeToUtf8(ReadFile(path));
  // In UTF-8 the byte order mark is these three bytes; left in place, they would keep the first
  // line from matching kLine.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::vector<TraceEntry> entries;
  size_t start = 0;
  for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2) {
    TraceEntry entry;
    entry.raw = text.substr(start, crlf - start);
    // The matches point into entry.raw, so the fields are copied out before the entry is moved
    // into the list.
    std::smatch m;
    if (std::regex_match(entry.raw, m, kLine)) {
      entry.isLine = true;
      entry.mainThread = m[1] == "M";
      entry.processId = std::stoul(m[2]);
      entry.component = m[4];
      entry.area = m[5];
      entry.message = m[6];
    }
    entries.push_back(std::move(entry));
  }
  if (start < text.size()) {  // a cut end shows as an entry of its own
    TraceEntry rest;
    rest.raw = text.substr(start);
    entries.push_back(std::move(rest));
  }
  return entries;
}

std::string DefaultTracePath(const std::string& home) {
  return home + "/.local/state/Zelmora/ZelmoraMCPHubTrace.log";
}

bool WaitForTraceLine(const std::string& home, const std::string& component, const std::string& area,
                      std::chrono::milliseconds limit) {
  // Every message contains the empty text, so component and area alone decide.
  return WaitForTraceMessage(home, component, area, "", limit);
}

bool WaitForTraceMessage(const std::string& home, const std::string& component, const std::string& area,
                         const std::string& text, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const auto& entry : ReadTrace(DefaultTracePath(home)))
      if (entry.isLine && entry.component == component && entry.area == area &&
          entry.message.find(text) != std::string::npos)
        return true;
    // Checked after the search, so the file is read at least once even with a limit of zero.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<std::string> TraceMessages(const std::string& home, const std::string& component,
                                       const std::string& area) {
  std::vector<std::string> messages;
  for (const auto& entry : ReadTrace(DefaultTracePath(home)))
    if (entry.isLine && entry.component == component && entry.area == area) messages.push_back(entry.message);
  return messages;
}

std::string ExitMessageOf(const std::vector<TraceEntry>& trace) {
  for (auto it = trace.rbegin(); it != trace.rend(); ++it)
    if (it->isLine && it->component == "Hub" && it->area == "Exit") return it->message;
  return "";
}

}  // namespace testsupport

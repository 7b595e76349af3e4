// The one writer of standard output: whole lines, one write each, under the output lock.
//
// Whoever finds nobody writing becomes the writer of the moment and writes what is queued, its
// own line first; the others leave their lines queued and return. So a client that reads slowly
// holds up one thread, not one thread per answer. A caller that must never block (a continuation
// on the HTTP library's pool, which also runs every socket completion and timer) queues its line
// with QueueOutputLine instead: when nobody writes, the output's own thread becomes the writer.
//
// Thread contract: every function may be called from any thread. The queue's lock is never held
// across a write; the output lock is held for one line's write and flush. ExitHub takes the
// output lock for good; writers then block until the process ends.
#pragma once
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

// A line this large, read or written, leaves enough freed memory behind (its text, the tree it was
// read into or made from) to be worth giving back to the system once the hub is quiet.
constexpr size_t kLargeLineBytes = 1024 * 1024;

// Writes the line (its line feed is added) now, or queues it behind the writer of the moment;
// may block for as long as the client does not read.
void WriteOutputLine(std::string line);
// Queues the line; never blocks on the output.
void QueueOutputLine(std::string line);
// Writes the line on this thread only when that cannot wait: nobody else is writing, nothing is
// queued, and the output takes the line at once (platform::StandardOutputTakesAtOnce). Returns
// false otherwise, with the line left to the caller. For the reading thread, which must never
// wait for the client to read.
bool WriteOutputLineAtOnce(const std::string& line);
// Waits until no line is queued or being written, at most until the deadline; true when so.
// Must not be called while holding the output lock.
bool WaitForQueuedOutput(std::chrono::steady_clock::time_point deadline);
// The lock every write of standard output is made under.
std::timed_mutex& OutputLock();

// Standard input and output as the MCP transport: one JSON message per line.
//
// Thread contract: RunStdinLoop runs on the main thread only, once. HandleLineThen runs on a line
// task of its own per line; a product tool call's answer is written later by a continuation on
// the HTTP library's pool, which hands the line to the output's own thread (app/output_writer.h)
// and then counts the line out. WriteMessage may be called from any thread; it is the only
// writer of standard output and holds the output lock for one write. While another thread is
// writing, a message is queued behind the lines it writes and WriteMessage returns at once.
// ExitHub takes the output lock for good.
#pragma once
#include <chrono>
#include <cpprest/json.h>
#include <functional>
#include <mutex>
#include <string>

#include "app/output_writer.h"

// Reads standard input until it ends, then drains and ends the process through ExitHub.
[[noreturn]] void RunStdinLoop();
// Parses, dispatches and answers one line; never throws. done runs once, when the answer is
// written or queued (or dropped): before HandleLineThen returns, or later on the HTTP library's
// pool when the answer is pending on a product.
void HandleLineThen(const std::string& line, std::function<void()> done);
// The same, returning once the line's answer, pending or not, is on the output.
void HandleLine(const std::string& line);
// Writes one message as one compact line (or queues it behind the line being written); throws
// when the message cannot be written as JSON.
void WriteMessage(const web::json::value& message);
// Queues one message as one compact line for the output's own thread; never waits for the client
// (for callers that must not block: timers, the HTTP library's pool); throws as WriteMessage does.
void QueueMessage(const web::json::value& message);
// Writes one message given as compact JSON text; throws when it is not strict JSON in UTF-8.
void WriteMessageText(std::string text);

// The line loop behind RunStdinLoop: reads lines with read, hands each non-empty one to its own
// task running handle, and at end of input waits up to drainLimit for the tasks in flight and
// then, within the same limit, for drainOutput (the answers they left queued). Returns true when
// both finished in time. A handle given done is in flight until it calls done (once), which it
// may do from any thread after it has returned.
bool RunLineLoop(const std::function<long(char*, unsigned long)>& read,
                 const std::function<void(std::string)>& handle, std::chrono::milliseconds drainLimit,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& drainOutput = {});
// answeredHere, when given, sees each line first on the reading thread and answers it there when
// it can do so without waiting (true); the lines it leaves go to tasks as the others do.
bool RunLineLoop(const std::function<long(char*, unsigned long)>& read,
                 const std::function<void(std::string, std::function<void()> done)>& handle,
                 std::chrono::milliseconds drainLimit,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& drainOutput = {},
                 const std::function<bool(const std::string&)>& answeredHere = {});
// A ping of the handshake, answered on the reading thread: it waits for nothing, and handing it
// to a task costs more than answering it (a thread woken, and the answer's wait for it). Its
// answer is written at once when the output takes it without waiting, and queued for the
// output's own thread otherwise, so the reading thread never waits for the client. False for
// every other line (a long one is not even parsed here), which then goes to a task.
bool AnswerPingHere(const std::string& line);

// The standard-input loop, the line task and the one writer of standard output.
#include "app/stdio_transport.h"

#include <condition_variable>
#include <deque>
#include <memory>

#include "app/entry.h"
#include "app/worker_pool.h"
#include "mcp/dispatch.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "platform/process.h"
#include "trace/identity.h"
#include "trace/trace.h"

using web::json::value;

namespace {

// The count of line tasks started and not yet finished, with its own lock and wake-up.
struct InFlight {
  std::mutex lock;
  std::condition_variable changed;
  size_t count = 0;
};

// Removes one CR at the very end and a UTF-8 byte order mark at the start, on every line.
void TrimLine(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
}

value RequestIdForError(const value& request) {
  if (const value* id = wire::Find(request, "id")) return *id;
  return value::null();
}

}  // namespace

std::timed_mutex& OutputLock() {
  static std::timed_mutex* lock = new std::timed_mutex;  // never destroyed: ExitHub keeps it locked
  return *lock;
}

namespace {

// Answers waiting for standard output. The first writer to find nobody writing becomes the
// writer and writes what is queued, its own answer first; the others leave theirs and return.
// So a client that reads slowly holds up one thread, not one thread per answer (which ran into
// the system's limit of threads within seconds), and every answer still leaves as one write.
struct PendingOutput {
  std::mutex lock;
  std::condition_variable idle;  // nothing queued and nobody writing
  std::deque<std::string> lines;
  bool writerActive = false;
};

PendingOutput& Pending() {
  static PendingOutput* pending = new PendingOutput;  // never destroyed: writers may run until _exit
  return *pending;
}

// Queues one whole line (its line feed is added by the write); the writer of the moment writes it
// with one write under the output lock.
void WriteMessageLine(std::string line) {
  PendingOutput& pending = Pending();
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    pending.lines.push_back(std::move(line));
    if (pending.writerActive) return;
    pending.writerActive = true;
  }
  for (;;) {
    std::string next;
    {
      std::lock_guard<std::mutex> guard(pending.lock);
      if (pending.lines.empty()) {
        pending.writerActive = false;
        pending.idle.notify_all();
        return;
      }
      next = std::move(pending.lines.front());
      pending.lines.pop_front();
    }
    // The output lock is taken per line, so the exit path finds it free between two lines.
    std::lock_guard<std::timed_mutex> guard(OutputLock());
    platform::WriteStandardOutputLine(next);  // a client that went away is noticed by the end of input
  }
}

}  // namespace

bool WaitForQueuedOutput(std::chrono::steady_clock::time_point deadline) {
  PendingOutput& pending = Pending();
  std::unique_lock<std::mutex> guard(pending.lock);
  return pending.idle.wait_until(guard, deadline, [&] { return pending.lines.empty() && !pending.writerActive; });
}

void WriteMessage(const value& message) { WriteMessageLine(wire::SerializeJson(message)); }

void WriteMessageText(std::string text) {
  wire::CheckJsonText(text);
  WriteMessageLine(std::move(text));
}

void HandleLine(const std::string& line) {
  try {
    value request;
    try {
      request = wire::ParseJson(line);
    } catch (const std::exception&) {
      WriteTrace("Hub", "Request", "parse error: the line is not JSON");
      WriteMessage(MakeError(value::null(), -32700, "Parse error"));
      return;
    }
    Answer answer;
    try {
      answer = Dispatch(request);
    } catch (const std::exception& e) {
      std::string message = WidenText(e.what());
      WriteTrace("Hub", "Request", FormatText("internal error: %s", {message}));
      answer = {MakeError(RequestIdForError(request), -32603, message), {}};
    }
    if (!answer.text.empty()) {
      WriteMessageText(std::move(answer.text));
    } else if (!answer.message.is_null()) {
      // A large answer (a product's result) is let go once it is text, before it is written.
      std::string text = wire::SerializeJson(answer.message);
      answer = {};
      request = value::null();
      WriteMessageLine(std::move(text));
    }
  } catch (const std::exception& e) {
    WriteTrace("Hub", "Request", FormatText("request dropped: %s", {WidenText(e.what())}));
  } catch (...) {
    WriteTrace("Hub", "Request", "request dropped");
  }
}

bool RunLineLoop(const std::function<long(char*, unsigned long)>& read,
                 const std::function<void(std::string)>& handle, std::chrono::milliseconds drainLimit,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& drainOutput) {
  // Never destroyed: tasks cut off at exit may still finish and touch it.
  auto* inFlight = new InFlight;
  auto startTask = [&](std::string&& line) {
    TrimLine(line);
    if (line.empty()) return;
    {
      std::lock_guard<std::mutex> guard(inFlight->lock);
      ++inFlight->count;
    }
    auto owned = std::make_shared<std::string>(std::move(line));
    auto finish = [inFlight] {
      std::lock_guard<std::mutex> guard(inFlight->lock);
      --inFlight->count;
      inFlight->changed.notify_all();
    };
    try {
      WorkerPool::Shared().Submit([owned, handle, finish] {
        handle(std::move(*owned));
        finish();
      });
    } catch (const std::exception& e) {
      finish();
      WriteTrace("Hub", "Request", FormatText("request dropped: %s", {WidenText(e.what())}));
    }
  };

  std::string pending;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    long n = read(buffer.data(), buffer.size());
    if (n <= 0) break;  // end of input, or a read error that counts as one
    const char* chunk = buffer.data();
    size_t size = static_cast<size_t>(n);
    size_t start = 0;
    for (size_t i = 0; i < size; ++i) {
      if (chunk[i] != '\n') continue;
      pending.append(chunk + start, i - start);
      startTask(std::move(pending));
      pending.clear();
      start = i + 1;
    }
    pending.append(chunk + start, size - start);
  }
  if (!pending.empty()) startTask(std::move(pending));

  auto deadline = std::chrono::steady_clock::now() + drainLimit;
  bool tasksDone;
  {
    std::unique_lock<std::mutex> guard(inFlight->lock);
    tasksDone = inFlight->changed.wait_until(guard, deadline, [inFlight] { return inFlight->count == 0; });
  }
  // A finished task may have left its answer queued behind a line another thread is writing:
  // it is still in flight until it is on the output.
  bool outputDone = !drainOutput || drainOutput(deadline);
  return tasksDone && outputDone;
}

void RunStdinLoop() {
  RunLineLoop(platform::ReadStandardInput, HandleLine, std::chrono::seconds(10), WaitForQueuedOutput);
  ExitHub("stdin closed");
}

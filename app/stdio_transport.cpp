// The standard-input loop, the line task and the one writer of standard output.
#include "app/stdio_transport.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <optional>

#include "app/hub_exit.h"
#include "app/worker_pool.h"
#include "mcp/dispatch.h"
#include "wire/json.h"
#include "wire/json_members.h"
#include "wire/json_scan.h"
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

// The longest line AnswerPingHere parses on the reading thread: a ping is a few dozen bytes.
constexpr size_t kPingLineLimit = 1024;

// How long HandleLine waits for its answer to leave the output queue.
constexpr auto kAnswerWrittenLimit = std::chrono::seconds(10);

// The error -32603 for a request whose handling failed, its id as the client wrote it.
std::string InternalErrorLine(const RequestId& id, const std::string& message) {
  return id.Echo(wire::SerializeJson(MakeError(id.Value(), -32603, message)));
}

}  // namespace

void WriteMessage(const value& message) { WriteOutputLine(wire::SerializeJson(message)); }

void QueueMessage(const value& message) { QueueOutputLine(wire::SerializeJson(message)); }

void WriteMessageText(std::string text) {
  wire::CheckJsonText(text);
  WriteOutputLine(std::move(text));
}

namespace {

void TraceDropped(const std::exception& e) {
  WriteTrace("Hub", "Request", FormatText("request dropped: %s", {WidenText(e.what())}));
}

// A pending answer is written when it arrives, on the HTTP library's pool: at once when the output
// takes it without waiting, otherwise queued for the output's own thread, since that pool must
// never wait for a client that reads slowly. A
// failure on the way is the same -32603 answer as one of Dispatch itself.
void AnswerWhenArrived(PendingAnswer pending, RequestId id, std::function<void()> done) {
  pending.then([id = std::move(id), done = std::move(done)](PendingAnswer arrived) {
    try {
      std::string line;
      try {
        auto answer = arrived.get();
        if (!answer->text.empty()) {
          if (!answer->textChecked) wire::CheckJsonText(answer->text);
          line = std::move(answer->text);
        } else if (!answer->message.is_null()) {
          line = wire::SerializeJson(answer->message);
        }
        // a large answer is let go once it is text
      } catch (const std::exception& e) {
        std::string text = WidenText(e.what());
        WriteTrace("Hub", "Request", FormatText("internal error: %s", {text}));
        line = InternalErrorLine(id, text);
      }
      // Written here when the output takes it at once, which spares the output thread's wake-up.
      if (!line.empty() && !WriteOutputLineAtOnce(line)) QueueOutputLine(std::move(line));
    } catch (const std::exception& e) {
      TraceDropped(e);
    } catch (...) {
      WriteTrace("Hub", "Request", "request dropped");
    }
    done();
  });
}

// Parses the line; on a line that is not JSON, answers the parse error and gives nothing.
std::optional<value> ParseRequestLine(const std::string& line) {
  try {
    return wire::ParseJson(line);
  } catch (const std::exception&) {
    WriteTrace("Hub", "Request", "parse error: the line is not JSON");
    WriteMessage(MakeError(value::null(), -32700, "Parse error"));
    return std::nullopt;
  }
}

void AnswerRequestThen(value request, const std::string& line, std::function<void()> done,
                       ToolArgumentsText arguments = nullptr);

// What answering reads of a line besides its tree: the texts of its id and of a notification's
// params, whose numbers are echoed and matched as the client wrote them. A large line is not kept
// whole for that: only its id, which a large request carries far more often than large params.
std::string TextKeptForTheAnswer(std::string& line) {
  if (line.size() < kLargeLineBytes) return std::move(line);
  std::string_view id = MemberTextOf(line, "id");
  return id.empty() ? std::string("{}") : "{\"id\":" + std::string(id) + "}";
}

// The request of a line; none for a line answered with the parse error or dropped.
std::optional<value> ReadRequestOrDrop(const std::string& line) {
  try {
    return ParseRequestLine(line);
  } catch (const std::exception& e) {
    TraceDropped(e);
  } catch (...) {
    WriteTrace("Hub", "Request", "request dropped");
  }
  return std::nullopt;
}

// The arguments of a tools/call, taken out of its line before the rest is read into a tree: they
// are passed on as the text the client wrote, and the line's own buffer becomes that text. A tree
// of them would cost many times their size (tens of bytes for each small number). A line that is
// not strict JSON keeps them: the library's parser judges it whole, as every other line.
ToolArgumentsText TakeOutToolArguments(std::string& line) {
  if (!wire::StringSays(MemberTextOf(line, "method"), "tools/call")) return nullptr;
  auto arguments = wire::TakeOutObjectMember(line, "params", "arguments");
  return arguments ? std::make_shared<std::string>(std::move(*arguments)) : nullptr;
}

// The line's own text is let go as soon as it has been read into a request: a large line is then
// held once, as its tree or its tools/call's arguments, while it is answered, not twice.
void HandleOwnedLineThen(std::string line, std::function<void()> done) {
  ToolArgumentsText arguments;
  std::optional<value> request;
  std::string kept;
  try {
    arguments = TakeOutToolArguments(line);
    request = ReadRequestOrDrop(line);
    if (request) kept = TextKeptForTheAnswer(line);
  } catch (const std::exception& e) {
    TraceDropped(e);  // no room for the line's parts: it is dropped, and counted out all the same
    request.reset();
  }
  std::string().swap(line);
  if (!request) {
    if (done) done();
    return;
  }
  AnswerRequestThen(std::move(*request), kept, std::move(done), std::move(arguments));
}

void AnswerRequestThen(value request, const std::string& line, std::function<void()> done,
                       ToolArgumentsText arguments) {
  try {
    Answer answer;
    try {
      answer = Dispatch(request, line, std::move(arguments));
    } catch (const std::exception& e) {
      std::string message = WidenText(e.what());
      WriteTrace("Hub", "Request", FormatText("internal error: %s", {message}));
      answer = {value::null(), InternalErrorLine(RequestId(request, line), message), {}};
    }
    if (answer.pending) {
      // The line task ends here; the answer is counted out when it has been written.
      auto pending = std::move(*answer.pending);
      AnswerWhenArrived(std::move(pending), RequestId(request, line), std::move(done));
      return;
    }
    if (!answer.text.empty()) {
      if (answer.textChecked) {
        WriteOutputLine(std::move(answer.text));
      } else {
        WriteMessageText(std::move(answer.text));
      }
    } else if (!answer.message.is_null()) {
      // A large answer (a product's result) is let go once it is text, before it is written.
      std::string text = wire::SerializeJson(answer.message);
      answer = {};
      request = value::null();
      WriteOutputLine(std::move(text));
    }
  } catch (const std::exception& e) {
    TraceDropped(e);
  } catch (...) {
    WriteTrace("Hub", "Request", "request dropped");
  }
  if (done) done();
}

}  // namespace

void HandleLineThen(const std::string& line, std::function<void()> done) { HandleOwnedLineThen(line, std::move(done)); }

void HandleLine(const std::string& line) {
  auto handled = std::make_shared<std::promise<void>>();
  auto answered = handled->get_future();
  HandleLineThen(line, [handled] { handled->set_value(); });
  answered.wait();
  // A pending answer was queued for the output's own thread: it is on the output when this returns.
  WaitForQueuedOutput(std::chrono::steady_clock::now() + kAnswerWrittenLimit);
}

bool RunLineLoop(const std::function<long(char*, unsigned long)>& read,
                 const std::function<void(std::string)>& handle, std::chrono::milliseconds drainLimit,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& drainOutput) {
  return RunLineLoop(
      read,
      [handle](std::string line, std::function<void()> done) {
        handle(std::move(line));
        done();
      },
      drainLimit, drainOutput);
}

bool AnswerPingHere(const std::string& line) {
  if (line.size() > kPingLineLimit || line.find("\"ping\"") == std::string::npos) return false;
  std::string text;
  try {
    value request = wire::ParseJson(line);
    const value* method = StringMember(request, "method");
    if (method == nullptr || wire::Text(*method) != "ping" || !HasMember(request, "id")) return false;
    // A ping of the stateless revision checks its envelope, which may trace: that waits for the
    // trace's lock, so it goes to a task.
    const value* params = ObjectMember(request, "params");
    if (params != nullptr && HasMember(*params, "_meta")) return false;
    Answer answer = Dispatch(request, line);
    if (answer.pending) return false;
    if (!answer.text.empty()) {
      wire::CheckJsonText(answer.text);  // an id echoed as it was sent
      text = std::move(answer.text);
    } else if (!answer.message.is_null()) {
      text = wire::SerializeJson(answer.message);
    } else {
      return false;
    }
  } catch (const std::exception&) {
    return false;  // the task it goes to tells what failed
  }
  if (!WriteOutputLineAtOnce(text)) QueueOutputLine(std::move(text));
  return true;
}

bool RunLineLoop(const std::function<long(char*, unsigned long)>& read,
                 const std::function<void(std::string, std::function<void()>)>& handle,
                 std::chrono::milliseconds drainLimit,
                 const std::function<bool(std::chrono::steady_clock::time_point)>& drainOutput,
                 const std::function<bool(const std::string&)>& answeredHere) {
  // Never destroyed: tasks cut off at exit may still finish and touch it.
  auto* inFlight = new InFlight;
  auto startTask = [&](std::string&& line) {
    TrimLine(line);
    if (line.empty()) return;
    if (answeredHere && answeredHere(line)) return;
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
      // The task counts itself out through done, at once or when its pending answer is written.
      WorkerPool::Shared().Submit([owned, handle, finish] { handle(std::move(*owned), finish); });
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
  RunLineLoop(
      platform::ReadStandardInput,
      [](std::string line, std::function<void()> done) {
        // What a large line was read into, and what answering it made, is given back once it is
        // answered and the hub is quiet (the allocator keeps freed memory otherwise).
        if (line.size() >= kLargeLineBytes) {
          done = [done = std::move(done)] {
            done();
            platform::ReturnFreeMemorySoon();
          };
        }
        HandleOwnedLineThen(std::move(line), std::move(done));
      },
      std::chrono::seconds(10), WaitForQueuedOutput, AnswerPingHere);
  ExitHub("stdin closed");
}

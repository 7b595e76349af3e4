// The queue of lines for standard output, its writer of the moment and the output's own thread.
#include "app/output_writer.h"

#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>

#include "platform/process.h"

std::timed_mutex& OutputLock() {
  static std::timed_mutex* lock = new std::timed_mutex;  // never destroyed: ExitHub keeps it locked
  return *lock;
}

namespace {

struct PendingOutput {
  std::mutex lock;
  std::condition_variable idle;      // nothing queued and nobody writing
  std::condition_variable handedOver;  // the output thread: it is the writer now
  std::deque<std::string> lines;
  bool writerActive = false;
  bool withOutputThread = false;  // the writer's role is with the output thread
  bool threadStarted = false;
};

PendingOutput& Pending() {
  static PendingOutput* pending = new PendingOutput;  // never destroyed: writers may run until _exit
  return *pending;
}

// The writer of the moment writes until nothing is queued, then gives up the role.
void WriteQueuedLines(PendingOutput& pending) {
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
    {
      // The output lock is taken per line, so the exit path finds it free between two lines.
      std::lock_guard<std::timed_mutex> guard(OutputLock());
      platform::WriteStandardOutputLine(next);  // a client that went away is noticed by the end of input
    }
    // A large answer leaves its text and whatever made it free now: given back once quiet.
    if (next.size() >= kLargeLineBytes) {
      std::string().swap(next);
      platform::ReturnFreeMemorySoon();
    }
  }
}

void RunOutputThread() {
  PendingOutput& pending = Pending();
  for (;;) {
    {
      std::unique_lock<std::mutex> guard(pending.lock);
      pending.handedOver.wait(guard, [&] { return pending.withOutputThread; });
      pending.withOutputThread = false;
    }
    WriteQueuedLines(pending);
  }
}

}  // namespace

void WriteOutputLine(std::string line) {
  PendingOutput& pending = Pending();
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    pending.lines.push_back(std::move(line));
    if (pending.writerActive) return;
    pending.writerActive = true;
  }
  WriteQueuedLines(pending);
}

namespace {

// Gives the writer's role to the output's own thread, started on first use; false when no thread
// can be started, and the caller stays the writer. Under pending.lock, with the role taken.
bool HandToOutputThread(PendingOutput& pending) {
  if (!pending.threadStarted) {
    try {
      std::thread(RunOutputThread).detach();
      pending.threadStarted = true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  pending.withOutputThread = true;
  pending.handedOver.notify_one();
  return true;
}

}  // namespace

void QueueOutputLine(std::string line) {
  PendingOutput& pending = Pending();
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    pending.lines.push_back(std::move(line));
    if (pending.writerActive) return;
    pending.writerActive = true;
    // No thread: this caller writes after all, rather than lose the line.
    if (HandToOutputThread(pending)) return;
  }
  WriteQueuedLines(pending);
}

bool WriteOutputLineAtOnce(const std::string& line) {
  PendingOutput& pending = Pending();
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    if (pending.writerActive) return false;
    pending.writerActive = true;
  }
  bool written = false;
  {
    // ExitHub may hold the output lock for good: then the line is left to the caller.
    std::unique_lock<std::timed_mutex> output(OutputLock(), std::try_to_lock);
    if (output.owns_lock() && platform::StandardOutputTakesAtOnce(line.size() + 1)) {
      platform::WriteStandardOutputLine(line);
      written = true;
    }
  }
  bool writeHere = false;
  {
    std::lock_guard<std::mutex> guard(pending.lock);
    if (pending.lines.empty()) {
      pending.writerActive = false;
      pending.idle.notify_all();
    } else {
      // Lines queued behind this one meanwhile: the output's own thread writes them, since this
      // thread must not wait for the client.
      writeHere = !HandToOutputThread(pending);
    }
  }
  if (writeHere) WriteQueuedLines(pending);
  return written;
}

bool WaitForQueuedOutput(std::chrono::steady_clock::time_point deadline) {
  PendingOutput& pending = Pending();
  std::unique_lock<std::mutex> guard(pending.lock);
  return pending.idle.wait_until(guard, deadline, [&] { return pending.lines.empty() && !pending.writerActive; });
}

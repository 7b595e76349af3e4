// The one writer of a trace file in this process: texts are queued in the order they are traced
// and appended in batches under the cross-process lock, so that no thread that traces ever
// waits for another process.
//
// The writer of the moment is whoever finds nobody writing: the tracing thread itself when the
// cross-process lock is free at once (the line is then in the file when Submit returns, as an
// unshared trace has always been), else the writer's own thread, which waits for the lock
// without polling and meanwhile gathers what else is traced. Each text keeps the limit of its
// own wait: a text for which the lock was not had within messageWait of its Submit is dropped,
// the later ones wait on. Text beyond capacityBytes queued at once is dropped too: only trace
// text is ever lost, never a caller's time.
//
// Thread contract: Submit and Flush may be called from any thread, also one of the HTTP
// library's pool (Submit never waits for the lock; it may append what is queued itself while
// the lock is free at once). The queue's lock is never held across the cross-process lock or a write. The
// sink's functions are called by one writer at a time, in order: Lock, then Append any number
// of times, then Unlock.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class TraceWriter {
 public:
  struct Sink {
    // Takes the cross-process lock within the limit (zero: only if free now); true when owned.
    std::function<bool(std::chrono::milliseconds limit)> lock;
    // Appends texts (UTF-8) traced in this order, as one write, after a rotation check against
    // threshold; called only while the lock is owned.
    std::function<void(const std::string& text, int64_t threshold)> append;
    std::function<void()> unlock;
  };

  TraceWriter(Sink sink, std::chrono::milliseconds messageWait, size_t capacityBytes);
  ~TraceWriter();  // ends the writer's thread (its wait for the lock is bounded by messageWait)
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Queues one text with its rotation threshold, and writes what is queued when nobody writes
  // and the lock is free now.
  void Submit(std::string text, int64_t threshold);
  // Waits until everything submitted so far is written or dropped, at most until the deadline;
  // true when it is.
  bool Flush(std::chrono::steady_clock::time_point deadline);
  // Texts dropped so far (the lock not had in time, or the queue full).
  size_t Dropped();

 private:
  struct Queued {
    std::string text;
    int64_t threshold;
    std::chrono::steady_clock::time_point submitted;
  };
  void WriteQueuedUnderLock();
  void DropExpired(std::chrono::steady_clock::time_point now);
  void HandOver();
  void WriterLoop();

  Sink sink_;
  const std::chrono::milliseconds messageWait_;
  const size_t capacityBytes_;
  std::mutex lock_;
  std::condition_variable wake_;  // the writer's thread: it has the writer's role
  std::condition_variable idle_;  // flushers: nothing queued and nobody writing
  std::deque<Queued> queue_;
  size_t queuedBytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;   // someone has the writer's role
  bool handedOver_ = false;  // the role is with the writer's thread
  bool stopping_ = false;
  std::thread thread_;
};

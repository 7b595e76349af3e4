// The echo of trace messages on standard error.
//
// A client may take the hub's standard error as a pipe and never read it; once that pipe is
// full, every write to it blocks. So no thread that traces ever writes there itself: messages
// go into a bounded queue that one writer thread of its own empties. While the queue is full,
// a message's echo is dropped and counted, and once the echo flows again a notice says how many
// were lost. The descriptor itself is never switched to non-blocking mode: its file description
// may be shared with the client or its terminal.
//
// Thread contract: every function may be called from any thread. The echo's lock guards the
// queue and the counts and is never held across the write.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

class ErrorEcho {
 public:
  // Writes one whole text to standard error; may block for as long as nobody reads it.
  using Writer = std::function<void(const std::string& text)>;

  // The process's echo (never destroyed: its writer may run until the process ends).
  static ErrorEcho& Shared();
  // An echo of its own with a writer and a capacity in bytes of queued text (tests).
  ErrorEcho(Writer writer, size_t capacityBytes);

  // Queues the text for the writer thread, or drops it when the queue is full. Never blocks
  // on the write.
  void Echo(std::string text);
  // Waits until everything queued so far is written, at most limit; true when it was.
  bool Flush(std::chrono::milliseconds limit);
  // Echoes dropped since the last notice.
  size_t DroppedSinceNotice();

  // The notice written once the echo flows again after count echoes were dropped.
  static std::string DroppedNotice(size_t count);

 private:
  void StartWriterOnce();
  void WriterLoop();

  Writer writer_;
  const size_t capacityBytes_;
  std::mutex lock_;
  std::condition_variable wake_;     // the writer: text was queued
  std::condition_variable drained_;  // flushers: the queue ran empty
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;
  size_t dropped_ = 0;
  bool writing_ = false;
  bool writerStarted_ = false;
};

// The process's echo: queues text for standard error.
void EchoToStandardError(std::string text);
// Waits, at most limit, for the echo queued so far to be written (before the process ends).
void FlushStandardErrorEcho(std::chrono::milliseconds limit = std::chrono::seconds(1));

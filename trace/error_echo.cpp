// The echo of trace messages on standard error: a bounded queue and its one writer thread.
#include "trace/error_echo.h"

#include <system_error>
#include <thread>

#include "platform/process.h"
#include "trace/identity.h"
#include "trace/text.h"

namespace {

// Enough for thousands of ordinary trace lines while a reader catches up; small enough that a
// client that never reads costs the hub little memory.
constexpr size_t kEchoCapacityBytes = 256 * 1024;

}  // namespace

ErrorEcho& ErrorEcho::Shared() {
  static ErrorEcho* echo = new ErrorEcho([](const std::string& text) { platform::WriteStandardError(text); },
                                         kEchoCapacityBytes);
  return *echo;
}

ErrorEcho::ErrorEcho(Writer writer, size_t capacityBytes) : writer_(std::move(writer)), capacityBytes_(capacityBytes) {}

std::string ErrorEcho::DroppedNotice(size_t count) {
  return FormatText("%s: %s trace messages were not echoed here while standard error was not being read\n",
                    {ProgramName(), DecimalText(static_cast<long long>(count))});
}

void ErrorEcho::Echo(std::string text) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::string notice = dropped_ > 0 ? DroppedNotice(dropped_) : std::string();
    if (queuedBytes_ + notice.size() + text.size() > capacityBytes_) {
      ++dropped_;
      return;
    }
    if (!notice.empty()) {
      queuedBytes_ += notice.size();
      queue_.push_back(std::move(notice));
      dropped_ = 0;
    }
    queuedBytes_ += text.size();
    queue_.push_back(std::move(text));
  }
  StartWriterOnce();
  wake_.notify_one();
}

void ErrorEcho::StartWriterOnce() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (writerStarted_) return;
    writerStarted_ = true;
  }
  try {
    std::thread([this] { WriterLoop(); }).detach();
  } catch (const std::system_error&) {
    // No thread for the echo: what is queued stays unwritten, and the queue's bound keeps it small.
    std::lock_guard<std::mutex> guard(lock_);
    writerStarted_ = false;
  }
}

void ErrorEcho::WriterLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return !queue_.empty(); });
    std::string text = std::move(queue_.front());
    queue_.pop_front();
    writing_ = true;
    guard.unlock();
    writer_(text);
    guard.lock();
    writing_ = false;
    queuedBytes_ -= text.size();
    // The write went through: the echo flows again, so the loss is told even if nothing follows.
    if (queue_.empty() && dropped_ > 0) {
      std::string notice = DroppedNotice(dropped_);
      dropped_ = 0;
      queuedBytes_ += notice.size();
      queue_.push_back(std::move(notice));
    }
    if (queue_.empty()) drained_.notify_all();
  }
}

bool ErrorEcho::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  if (!writerStarted_) return queue_.empty();
  return drained_.wait_for(guard, limit, [this] { return queue_.empty() && !writing_; });
}

size_t ErrorEcho::DroppedSinceNotice() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

void EchoToStandardError(std::string text) { ErrorEcho::Shared().Echo(std::move(text)); }

void FlushStandardErrorEcho(std::chrono::milliseconds limit) { ErrorEcho::Shared().Flush(limit); }

// The trace's one writer: a queue in trace order, appended in batches under the cross-process lock.
#include "trace/trace_writer.h"

#include <system_error>
#include <utility>
#include <vector>

namespace {

// A batch is one write; past this size the next texts go into the next write, so that the
// rotation check before each write still sees the file grow.
constexpr size_t kBatchBytes = 1 << 20;
constexpr int kBatchesPerTurn = 4;

}  // namespace

TraceWriter::TraceWriter(Sink sink, std::chrono::milliseconds messageWait, size_t capacityBytes)
    : sink_(std::move(sink)), messageWait_(messageWait), capacityBytes_(capacityBytes) {}

TraceWriter::~TraceWriter() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TraceWriter::Submit(std::string text, int64_t threshold) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (queuedBytes_ + text.size() > capacityBytes_) {
      ++dropped_;
      return;
    }
    queuedBytes_ += text.size();
    queue_.push_back({std::move(text), threshold, std::chrono::steady_clock::now()});
    if (writing_) return;  // the writer of the moment takes it, in its turn
    writing_ = true;
  }
  // This thread has the writer's role: it writes what is queued, its own text among it, as long
  // as the lock is free at once (a thread that traces never waits for another process), one
  // batch per turn of the lock so that other hubs get their turns. So with nobody else tracing
  // into the file, every text is in it by the time all who traced it have returned.
  for (;;) {
    if (!sink_.lock(std::chrono::milliseconds(0))) break;
    WriteQueuedUnderLock();
    sink_.unlock();
    std::lock_guard<std::mutex> guard(lock_);
    if (queue_.empty()) {
      writing_ = false;
      idle_.notify_all();
      return;
    }
  }
  HandOver();
}

void TraceWriter::HandOver() {
  std::unique_lock<std::mutex> guard(lock_);
  handedOver_ = true;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { WriterLoop(); });
    } catch (const std::system_error&) {
      // No thread to wait for the lock: what is queued is lost, and the next text tries afresh.
      dropped_ += queue_.size();
      queue_.clear();
      queuedBytes_ = 0;
      handedOver_ = false;
      writing_ = false;
      idle_.notify_all();
      return;
    }
  }
  wake_.notify_all();
}

void TraceWriter::WriteQueuedUnderLock() {
  std::vector<Queued> batch;
  {
    std::lock_guard<std::mutex> guard(lock_);
    size_t bytes = 0;
    while (!queue_.empty() && (batch.empty() || bytes + queue_.front().text.size() <= kBatchBytes)) {
      bytes += queue_.front().text.size();
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    queuedBytes_ -= bytes;
  }
  // Texts of one threshold in a row go out as one write (the begin marker has its own).
  size_t i = 0;
  while (i < batch.size()) {
    std::string text = std::move(batch[i].text);
    int64_t threshold = batch[i].threshold;
    size_t j = i + 1;
    for (; j < batch.size() && batch[j].threshold == threshold; ++j) text += batch[j].text;
    sink_.append(text, threshold);
    i = j;
  }
}

void TraceWriter::DropExpired(std::chrono::steady_clock::time_point now) {
  while (!queue_.empty() && queue_.front().submitted + messageWait_ <= now) {
    queuedBytes_ -= queue_.front().text.size();
    queue_.pop_front();
    ++dropped_;
  }
}

void TraceWriter::WriterLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return handedOver_ || stopping_; });
    if (!handedOver_) return;
    while (!queue_.empty()) {
      // The oldest text sets the limit: none waits longer than messageWait after it was traced.
      auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(queue_.front().submitted + messageWait_ -
                                                                         std::chrono::steady_clock::now());
      if (limit.count() < 0) limit = std::chrono::milliseconds(0);
      guard.unlock();
      bool owned = sink_.lock(limit);
      if (owned) {
        // Whatever is queued now was traced after the oldest: still within its own limit. A few
        // batches per turn, then the lock goes back, so other hubs tracing into the file keep
        // within their own limits while this one has much to write.
        for (int batches = 0; batches < kBatchesPerTurn; ++batches) {
          WriteQueuedUnderLock();
          std::lock_guard<std::mutex> peek(lock_);
          if (queue_.empty()) break;
        }
        sink_.unlock();
      }
      guard.lock();
      if (!owned) DropExpired(std::chrono::steady_clock::now());
    }
    handedOver_ = false;
    writing_ = false;
    idle_.notify_all();
    if (stopping_) return;
  }
}

bool TraceWriter::Flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  return idle_.wait_until(guard, deadline, [this] { return queue_.empty() && !writing_; });
}

size_t TraceWriter::Dropped() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

// A pool of detached worker threads that grows past its running cap only while it is stalled.
#include "app/worker_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace {
constexpr size_t kThreadsKeptIdle = 4;
constexpr auto kIdleLifetime = std::chrono::seconds(30);
}  // namespace

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool(ThreadStarter startThread, Limits limits)
    : startThread_(std::move(startThread)), limits_(limits) {
  if (!startThread_) startThread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

size_t WorkerPool::Threads() {
  std::lock_guard<std::mutex> guard(lock_);
  return threads_;
}

void WorkerPool::Submit(std::function<void()> task) {
  bool startThread;
  bool startWatcher = false;
  uint64_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextId_++;
    tasks_.push_back({id, std::move(task)});
    // A queued task needs an idle thread of its own, or a new one while the pool is below its
    // running cap; beyond it, the watcher decides.
    startThread = TasksWaitForAThread() && threads_ < limits_.runningCap;
    if (startThread) {
      ++threads_;
      ++starting_;
    }
    if (!startThread && TasksWaitForAThread()) {
      startWatcher = !watcherStarted_;
      watcherStarted_ = true;
      queued_.notify_one();
    }
  }
  if (startWatcher) {
    try {
      startThread_([this] { WatchProgress(); });
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock_);
      watcherStarted_ = false;  // tried again with the next task that waits
    }
  }
  if (!startThread) {
    wake_.notify_one();
    return;
  }
  try {
    startThread_([this] { WorkerLoop(); });
  } catch (...) {
    std::lock_guard<std::mutex> guard(lock_);
    --threads_;
    --starting_;
    // The caller is told the task failed, so it must not run later as well (a line task would
    // then be counted out twice). A thread that took it in the meantime runs it: no failure.
    auto queued = std::find_if(tasks_.begin(), tasks_.end(), [id](const Queued& q) { return q.id == id; });
    if (queued == tasks_.end()) return;
    tasks_.erase(queued);
    throw;
  }
}

// A thread already started but not yet running will take a queued task: counting it keeps a slow
// thread start (a loaded machine, or a system where starting one takes long) from being read as a
// stall and answered with one thread too many.
bool WorkerPool::TasksWaitForAThread() const { return tasks_.size() > idle_ + starting_; }

bool WorkerPool::StartThread() {
  try {
    startThread_([this] { WorkerLoop(); });
    return true;
  } catch (...) {
    return false;
  }
}

// While tasks wait and no thread took one for a whole interval, every thread is blocked in a
// wait that is not asynchronous: one more thread, so that the queued tasks start.
void WorkerPool::WatchProgress() {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    queued_.wait(guard, [this] { return TasksWaitForAThread(); });
    uint64_t takenBefore = taken_;
    queued_.wait_for(guard, limits_.stallInterval, [] { return false; });
    if (taken_ != takenBefore || !TasksWaitForAThread() || threads_ >= limits_.threadCap) continue;
    ++threads_;
    ++starting_;
    guard.unlock();
    bool started = StartThread();
    guard.lock();
    if (!started) {  // tried again after the next interval
      --threads_;
      --starting_;
    }
  }
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
  --starting_;
  // Tasks may still wait now that this thread counts as running: the watcher looks again.
  queued_.notify_one();
  for (;;) {
    if (tasks_.empty()) {
      ++idle_;
      bool woke = wake_.wait_for(guard, kIdleLifetime, [this] { return !tasks_.empty(); });
      --idle_;
      if (!woke && threads_ > kThreadsKeptIdle) {
        --threads_;
        return;
      }
      if (!woke) continue;
    }
    auto task = std::move(tasks_.front().task);
    tasks_.pop_front();
    ++taken_;
    guard.unlock();
    try {
      task();
    } catch (...) {
      // A task owns its failures; one that escapes must not take the pool thread down.
    }
    task = nullptr;  // its captures go now, not when the next task arrives
    guard.lock();
    // Threads the watcher added while others were blocked are not kept once the pool runs again.
    if (threads_ > limits_.runningCap && idle_ >= kThreadsKeptIdle && tasks_.empty()) {
      --threads_;
      return;
    }
  }
}

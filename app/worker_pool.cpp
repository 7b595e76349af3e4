// A growing pool of detached worker threads.
#include "app/worker_pool.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
constexpr size_t kThreadsKeptIdle = 4;
constexpr auto kIdleLifetime = std::chrono::seconds(30);
}  // namespace

WorkerPool& WorkerPool::Shared() {
  static WorkerPool* pool = new WorkerPool;
  return *pool;
}

WorkerPool::WorkerPool(ThreadStarter startThread) : startThread_(std::move(startThread)) {
  if (!startThread_) startThread_ = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
}

void WorkerPool::Submit(std::function<void()> task) {
  bool startThread;
  uint64_t id;
  {
    std::lock_guard<std::mutex> guard(lock_);
    id = nextId_++;
    tasks_.push_back({id, std::move(task)});
    // Every queued task needs an idle thread of its own, or a new one.
    startThread = tasks_.size() > idle_;
    if (startThread) ++threads_;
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
    // The caller is told the task failed, so it must not run later as well (a line task would
    // then be counted out twice). A thread that took it in the meantime runs it: no failure.
    auto queued = std::find_if(tasks_.begin(), tasks_.end(), [id](const Queued& q) { return q.id == id; });
    if (queued == tasks_.end()) return;
    tasks_.erase(queued);
    throw;
  }
}

void WorkerPool::WorkerLoop() {
  std::unique_lock<std::mutex> guard(lock_);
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
    guard.unlock();
    try {
      task();
    } catch (...) {
      // A task owns its failures; one that escapes must not take the pool thread down.
    }
    task = nullptr;  // its captures go now, not when the next task arrives
    guard.lock();
  }
}

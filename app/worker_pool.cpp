// A growing pool of detached worker threads.
#include "app/worker_pool.h"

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

void WorkerPool::Submit(std::function<void()> task) {
  bool startThread;
  {
    std::lock_guard<std::mutex> guard(lock_);
    tasks_.push_back(std::move(task));
    // Every queued task needs an idle thread of its own, or a new one.
    startThread = tasks_.size() > idle_;
    if (startThread) ++threads_;
  }
  if (startThread) {
    try {
      std::thread([this] { WorkerLoop(); }).detach();
    } catch (...) {
      std::lock_guard<std::mutex> guard(lock_);
      --threads_;
      throw;
    }
  } else {
    wake_.notify_one();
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
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    guard.unlock();
    try {
      task();
    } catch (...) {
      // A task owns its failures; one that escapes must not take the pool thread down.
    }
    guard.lock();
  }
}

// The hub's own pool of worker threads for line tasks and other long waits.
//
// It grows whenever a task arrives and no thread is idle, so a task that blocks (a product tool
// may run for two hours) never keeps another task from starting. It is separate from the HTTP
// library's fixed pool, whose threads run socket completions and timers and must never block.
// Idle threads beyond a few end after a while.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class WorkerPool {
 public:
  // The process's pool (never destroyed: tasks may run until the process ends).
  static WorkerPool& Shared();
  // Runs the task on a pool thread; throws std::system_error when no thread can be started.
  void Submit(std::function<void()> task);

 private:
  void WorkerLoop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

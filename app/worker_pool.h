// The hub's own pool of worker threads for line tasks and other long waits.
//
// It grows whenever a task arrives and no thread is idle, so a task that blocks (a product tool
// may run for two hours) never keeps another task from starting. It is separate from the HTTP
// library's fixed pool, whose threads run socket completions and timers and must never block.
// Idle threads beyond a few end after a while.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class WorkerPool {
 public:
  // Starts a detached thread running the body; throws std::system_error when it cannot.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  // The process's pool (never destroyed: tasks may run until the process ends).
  static WorkerPool& Shared();
  // A pool of its own; startThread stands in for starting a system thread (tests pass one that fails).
  explicit WorkerPool(ThreadStarter startThread = {});
  // Runs the task on a pool thread. Throws std::system_error when the task needs a new thread
  // and none can be started; the task is then not run at all (the caller owns the failure).
  void Submit(std::function<void()> task);

 private:
  struct Queued {
    uint64_t id;
    std::function<void()> task;
  };
  void WorkerLoop();

  ThreadStarter startThread_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Queued> tasks_;
  uint64_t nextId_ = 0;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

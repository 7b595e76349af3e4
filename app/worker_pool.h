// The hub's own pool of worker threads for line tasks and other waits that are not asynchronous.
//
// A few threads run tasks (the running cap). A task that only waits on something asynchronous
// (a product's answer, the trace lock) takes no thread while it waits: it goes on as a
// continuation. A task that still blocks its thread must never keep a queued task from starting,
// so the pool watches its own progress: while tasks are queued and no thread has taken one for a
// short interval (every running thread is blocked), it starts one more thread, up to a hard cap
// that only a flood of blocking waits (each bounded in time) can reach. So a burst of quick tasks
// is run by the few threads, and a task queued behind blocked ones starts within the interval.
// Idle threads beyond a few end after a while.
//
// It is separate from the HTTP library's pool, whose threads run socket completions and timers
// and must never block.
//
// Thread contract: Submit may be called from any thread; lock_ guards every field and is never
// held while a task runs or a thread is started.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

struct WorkerPoolLimits {
  size_t runningCap = 8;    // threads started at once for queued tasks
  size_t threadCap = 256;   // threads in all, blocked ones included
  std::chrono::milliseconds stallInterval{10};  // no task taken for this long: one more thread
};

class WorkerPool {
 public:
  // Starts a detached thread running the body; throws std::system_error when it cannot.
  using ThreadStarter = std::function<void(std::function<void()> body)>;

  using Limits = WorkerPoolLimits;

  // The process's pool (never destroyed: tasks may run until the process ends).
  static WorkerPool& Shared();
  // A pool of its own; startThread stands in for starting a system thread (tests pass one that fails).
  explicit WorkerPool(ThreadStarter startThread = {}, Limits limits = Limits());
  // Runs the task on a pool thread. Throws std::system_error when the task needs a new thread
  // and none can be started; the task is then not run at all (the caller owns the failure).
  void Submit(std::function<void()> task);
  // Threads of the pool now (its watcher not counted).
  size_t Threads();

 private:
  struct Queued {
    uint64_t id;
    std::function<void()> task;
  };
  void WorkerLoop();
  void WatchProgress();
  bool StartThread();
  bool TasksWaitForAThread() const;

  ThreadStarter startThread_;
  const Limits limits_;
  std::mutex lock_;
  std::condition_variable wake_;     // idle threads: a task was queued
  std::condition_variable queued_;   // the watcher: tasks wait for a thread
  std::deque<Queued> tasks_;
  uint64_t nextId_ = 0;
  uint64_t taken_ = 0;  // tasks taken by a thread so far: the pool's progress
  size_t idle_ = 0;
  size_t starting_ = 0;  // threads started that have not reached their loop yet
  size_t threads_ = 0;
  bool watcherStarted_ = false;
};

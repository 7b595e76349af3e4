// A bound on the discovery probes in flight at once, for the whole hub.
//
// Every discovery probes twenty slots of each listening product afresh, and a client may start a
// thousand discoveries at once (a thousand product calls); each exchange in flight holds a socket,
// its request and its parsing state. Past the bound, a probe waits in line and starts as soon as
// an earlier one ends, in the order they came: the probes still all run and the discoveries keep
// their time limits, but what is held at once no longer grows with the number of discoveries, and
// a product's listener is not handed twenty thousand connections at once.
//
// Thread contract: Enter may be called from any thread and never blocks; a start runs on the
// caller's thread or, for one that waited, on the thread where an earlier exchange ended (the HTTP
// library's pool), so it must not block either. lock_ guards the count and the line and is never
// held while a start runs.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <pplx/pplxtasks.h>

class ProbeGate {
 public:
  // Starts an exchange and yields a task that ends when the exchange has ended, however it ended.
  using Start = std::function<pplx::task<void>()>;

  explicit ProbeGate(size_t inFlightLimit);
  // The hub's gate (never destroyed: exchanges may end while the process ends).
  static ProbeGate& Shared();

  // Runs start now when fewer than the limit are in flight, else once one of them has ended.
  void Enter(Start start);
  size_t InFlight();
  size_t Waiting();

 private:
  void Launch(Start start);
  Start TakeNextOrLeave();

  const size_t limit_;
  std::mutex lock_;
  size_t inFlight_ = 0;
  std::deque<Start> waiting_;
};

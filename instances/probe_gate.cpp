// The hub-wide line of discovery probes: a count of those in flight and a queue of the rest.
#include "instances/probe_gate.h"

#include <utility>

namespace {
// Two discoveries of every product at once (220 probes each: the startup scan and a client's first
// request) never wait; a flood of discoveries does.
constexpr size_t kProbesInFlight = 512;
}  // namespace

ProbeGate::ProbeGate(size_t inFlightLimit) : limit_(inFlightLimit == 0 ? 1 : inFlightLimit) {}

ProbeGate& ProbeGate::Shared() {
  static ProbeGate* gate = new ProbeGate(kProbesInFlight);
  return *gate;
}

size_t ProbeGate::InFlight() {
  std::lock_guard<std::mutex> guard(lock_);
  return inFlight_;
}

size_t ProbeGate::Waiting() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiting_.size();
}

void ProbeGate::Enter(Start start) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (inFlight_ >= limit_) {
      waiting_.push_back(std::move(start));
      return;
    }
    ++inFlight_;
  }
  Launch(std::move(start));
}

void ProbeGate::Launch(Start start) {
  // A loop, not a call for each: a long line of starts that fail at once must not deepen the stack.
  while (start) {
    pplx::task<void> ended;
    try {
      ended = start();
    } catch (...) {
      // A start that failed before its exchange began has ended: its place goes to the next.
      start = TakeNextOrLeave();
      continue;
    }
    ended.then([this](pplx::task<void> exchange) {
      try {
        exchange.get();
      } catch (...) {
        // How the exchange ended is its own concern; it has ended.
      }
      Launch(TakeNextOrLeave());
    });
    return;
  }
}

// An exchange ended: its place goes to the first one waiting, or the count goes down.
ProbeGate::Start ProbeGate::TakeNextOrLeave() {
  std::lock_guard<std::mutex> guard(lock_);
  if (waiting_.empty()) {
    --inFlight_;
    return {};
  }
  Start next = std::move(waiting_.front());
  waiting_.pop_front();
  return next;
}

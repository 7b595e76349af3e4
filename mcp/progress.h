// Progress notifications of a request that asked for them (its "_meta" "progressToken"): the
// reporter that sends them under the client's token, and the heartbeat table that keeps the
// product calls under way reporting while the hub waits for them.
//
// The promise the client relies on is that nothing of a request goes out after its answer. The
// answer is queued on the one output (a FIFO: queue order is write order) only after the request's
// reporter has been closed, and a report is queued while the reporter's lock is held and only
// when it is still open. So Close() is a barrier: a report that got in before it is already in
// the queue, ahead of the answer; one that comes after it sends nothing.
//
// Thread contract: every function may be called from any thread. A reporter's lock guards its
// closed flag and its last progress, and is held across the writer's call, which therefore must
// only queue the line and never wait for the client (app/ hands down QueueMessage); nothing else is
// taken under it but the output queue's own short lock. The heartbeat table's lock guards its
// entries and its timer, and is never held while a report is made. The table's one timer runs its
// callback on the platform's timer thread; the callback only schedules the round of heartbeats on
// the HTTP library's pool, where the reports are made (they never block).
#pragma once
#include <cpprest/json.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/timer.h"
#include "wire/message_writer.h"

class ProductCallProgress;

// The request's progress token: params' "_meta" "progressToken" when it is a string or an
// integer; JSON null otherwise (the request asked for no progress).
web::json::value ProgressTokenOf(const web::json::value& params);

// The notifications/progress of one request, under the client's token, until it is closed.
class ProgressReporter {
 public:
  ProgressReporter(web::json::value token, MessageWriter write);
  ProgressReporter(const ProgressReporter&) = delete;
  ProgressReporter& operator=(const ProgressReporter&) = delete;

  // Each sends {progressToken, progress, total (when there is one), message} unless closed.
  // progress must rise from one notification to the next (the protocol's rule): one whose
  // progress does not rise above the last one sent is not sent. False when nothing was sent.
  //
  // The params of a progress notification from elsewhere (the documentation server's), sent on
  // with this request's token: its progress, total and message, where they are of the right type.
  // A params without a numeric progress is not sent.
  bool Forward(const web::json::value& params);
  // The heartbeat of a call waited for so many whole seconds, with the text a person reads: the
  // progress is the seconds waited, raised to one more than the last one sent where it would not
  // rise (heartbeats closer together than a second), with no total.
  bool Heartbeat(long long secondsWaited, const std::string& message);
  // Nothing is sent from here on. Returns once a report under way is queued.
  void Close();
  bool IsClosed() const;
  const web::json::value& Token() const { return token_; }

 private:
  bool SendLocked(web::json::value params, double progress);

  const web::json::value token_;
  const MessageWriter write_;
  mutable std::mutex lock_;
  bool closed_ = false;
  std::optional<double> last_;
};

// The reporter of a request with that token, writing through the writer app/ handed down; nullptr
// for a token of JSON null (no progress asked for).
std::shared_ptr<ProgressReporter> MakeProgressReporter(const web::json::value& token);
// The writer of progress notifications: standard output's queue, handed down at start.
void SetProgressWriter(MessageWriter write);

// How often a product call under way reports that it is still under way. Well under the 60 s a
// client's request limit commonly is, so that a client that waits on while progress comes hears
// from the call several times a minute; and each held call costs only a line every so often.
constexpr std::chrono::milliseconds kHeartbeatInterval{10000};

// The pending product calls that asked for progress, and the one timer that serves them all: each
// call's heartbeats come interval after interval from its start, until it is stopped. Those due
// within a short while of each other are sent in one round, so that thousands of held calls cost
// a few rounds per interval, never a thread each.
class HeartbeatTable {
 public:
  explicit HeartbeatTable(std::chrono::milliseconds interval = kHeartbeatInterval);
  // Stops the timer; the calls still in the table get no more heartbeats.
  ~HeartbeatTable();
  HeartbeatTable(const HeartbeatTable&) = delete;
  HeartbeatTable& operator=(const HeartbeatTable&) = delete;

  using CallId = uint64_t;
  // The call's first heartbeat comes one interval after its start.
  CallId Start(std::shared_ptr<ProgressReporter> reporter, std::shared_ptr<const ProductCallProgress> call);
  // No more heartbeats for the call (a round under way may still make its one, unless the
  // reporter was closed first). Stopping an unknown or stopped call does nothing.
  void Stop(CallId call);
  // Calls in the table now.
  size_t Pending() const;

  // The process's table, of kHeartbeatInterval.
  static HeartbeatTable& Shared();

 private:
  struct Entry {
    std::shared_ptr<ProgressReporter> reporter;
    std::shared_ptr<const ProductCallProgress> call;
    std::chrono::steady_clock::time_point due;
  };
  struct State;

  std::shared_ptr<State> state_;
};

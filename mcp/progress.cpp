// The progress reporter of a request and the heartbeat table of the product calls under way.
#include "mcp/progress.h"

#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "instances/forwarding.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/jsonrpc.h"

using web::json::value;

value ProgressTokenOf(const value& params) {
  const value* meta = ObjectMember(params, "_meta");
  const value* token = meta ? wire::Find(*meta, "progressToken") : nullptr;
  if (token == nullptr) return value::null();
  if (token->is_string()) return *token;
  if (token->is_number() && token->as_number().is_integral()) return *token;
  return value::null();
}

ProgressReporter::ProgressReporter(value token, MessageWriter write)
    : token_(std::move(token)), write_(std::move(write)) {}

bool ProgressReporter::SendLocked(value params, double progress) {
  if (closed_ || (last_ && !(progress > *last_))) return false;
  wire::Set(params, "progressToken", token_);
  value message = MakeNotification("notifications/progress");
  wire::Set(message, "params", std::move(params));
  // Under the lock, so that Close() cannot come between the check above and the queueing.
  if (write_) write_(message);
  last_ = progress;
  return true;
}

bool ProgressReporter::Forward(const value& params) {
  const value* progress = wire::Find(params, "progress");
  if (progress == nullptr || !progress->is_number() || wire::HoldsNumberJsonCannotCarry(*progress)) return false;
  value sent = value::object();
  wire::Set(sent, "progress", *progress);
  if (const value* total = wire::Find(params, "total");
      total != nullptr && total->is_number() && !wire::HoldsNumberJsonCannotCarry(*total))
    wire::Set(sent, "total", *total);
  if (const value* message = StringMember(params, "message")) wire::Set(sent, "message", *message);
  std::lock_guard<std::mutex> guard(lock_);
  return SendLocked(std::move(sent), progress->as_double());
}

bool ProgressReporter::Heartbeat(long long secondsWaited, const std::string& message) {
  value params = value::object();
  wire::Set(params, "message", wire::String(message));
  std::lock_guard<std::mutex> guard(lock_);
  double progress = static_cast<double>(secondsWaited);
  if (last_ && progress <= *last_) progress = std::floor(*last_) + 1;
  wire::Set(params, "progress", value::number(static_cast<int64_t>(progress)));
  return SendLocked(std::move(params), progress);
}

void ProgressReporter::Close() {
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
}

bool ProgressReporter::IsClosed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

namespace {

MessageWriterSlot& ProgressWriterSlot() {
  static MessageWriterSlot* slot = new MessageWriterSlot;  // never destroyed: reports may come until _exit
  return *slot;
}

}  // namespace

std::shared_ptr<ProgressReporter> MakeProgressReporter(const value& token) {
  if (token.is_null()) return nullptr;
  return std::make_shared<ProgressReporter>(token, [](const value& message) { ProgressWriterSlot().Write(message); });
}

void SetProgressWriter(MessageWriter write) { ProgressWriterSlot().Set(std::move(write)); }

// The table's state, shared with the timer's callback and the rounds it schedules, which may
// outlive a table under test.
struct HeartbeatTable::State : std::enable_shared_from_this<HeartbeatTable::State> {
  using Clock = std::chrono::steady_clock;

  explicit State(std::chrono::milliseconds every) : interval(every) {}

  const std::chrono::milliseconds interval;
  mutable std::mutex lock;  // guards everything below
  std::map<CallId, Entry> entries;
  CallId nextId = 1;
  platform::OneShotTimer timer;
  std::optional<Clock::time_point> timerDue;  // set while the timer is armed
  bool ended = false;

  // Heartbeats due this soon after a round's time go out in that round, a little early, rather
  // than in a round of their own: calls started close together share their rounds.
  std::chrono::milliseconds Gathering() const { return interval / 10; }

  // With the lock held: the timer set for the earliest heartbeat due, or for none.
  void ArmLocked() {
    std::optional<Clock::time_point> earliest;
    for (const auto& [id, entry] : entries)
      if (!earliest || entry.due < *earliest) earliest = entry.due;
    if (timerDue && earliest && *timerDue <= *earliest) return;  // it comes in time already
    timer.Stop();
    timerDue.reset();
    if (!earliest || ended) return;
    auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest - Clock::now());
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    std::weak_ptr<State> weak = weak_from_this();
    // The timer thread only schedules the round: reporting thousands of calls is no work for it.
    timer = platform::StartOneShotTimer(delay, [weak] {
      pplx::create_task([weak] {
        if (auto state = weak.lock()) state->Round();
      });
    });
    if (timer) timerDue = *earliest;
  }

  void Round() {
    struct Due {
      std::shared_ptr<ProgressReporter> reporter;
      std::shared_ptr<const ProductCallProgress> call;
    };
    std::vector<Due> due;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (ended) return;
      timerDue.reset();
      auto now = Clock::now();
      for (auto& [id, entry] : entries) {
        if (entry.due > now + Gathering()) continue;
        due.push_back({entry.reporter, entry.call});
        // Steady from the call's start; a round that came late skips the beats it missed.
        while (entry.due <= now + Gathering()) entry.due += interval;
      }
      ArmLocked();
    }
    for (const auto& [reporter, call] : due) {
      try {
        reporter->Heartbeat(call->SecondsWaited(), call->Describe());
      } catch (const std::exception&) {
        // A heartbeat that cannot be written is lost alone; the call and the others go on.
      }
    }
  }
};

HeartbeatTable::HeartbeatTable(std::chrono::milliseconds interval) : state_(std::make_shared<State>(interval)) {}

HeartbeatTable::~HeartbeatTable() {
  std::map<CallId, Entry> left;
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->ended = true;
  state_->timer.Stop();
  state_->timerDue.reset();
  left.swap(state_->entries);
}

HeartbeatTable::CallId HeartbeatTable::Start(std::shared_ptr<ProgressReporter> reporter,
                                             std::shared_ptr<const ProductCallProgress> call) {
  auto due = call->Start() + state_->interval;
  std::lock_guard<std::mutex> guard(state_->lock);
  CallId id = state_->nextId++;
  state_->entries.emplace(id, Entry{std::move(reporter), std::move(call), due});
  state_->ArmLocked();
  return id;
}

void HeartbeatTable::Stop(CallId call) {
  Entry gone;
  std::lock_guard<std::mutex> guard(state_->lock);
  auto it = state_->entries.find(call);
  if (it == state_->entries.end()) return;
  gone = std::move(it->second);
  state_->entries.erase(it);
  // The timer is left as it is: a round with nothing due only sets it for the next one.
  if (state_->entries.empty()) {
    state_->timer.Stop();
    state_->timerDue.reset();
  }
}

size_t HeartbeatTable::Pending() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->entries.size();
}

HeartbeatTable& HeartbeatTable::Shared() {
  static HeartbeatTable* table = new HeartbeatTable();  // never destroyed: rounds may run until _exit
  return *table;
}

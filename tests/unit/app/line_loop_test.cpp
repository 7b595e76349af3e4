// The standard-input loop: how lines are cut, that every line gets its own task, and how the end
// of input drains the tasks in flight within the drain limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <mutex>

#include "app/stdio_transport.h"

using namespace std::chrono_literals;

namespace {

// Standard input as a list of chunks, each handed out by one read; then end of input (or -1).
struct FakeInput {
  std::vector<std::string> chunks;
  // What the reader returns once the chunks have run out: 0 for end of input, -1 for a read error.
  long atEnd = 0;
  size_t next = 0;
  // The returned function works on this object, so the FakeInput must outlive the loop that reads
  // from it. It takes no lock, so reads must not overlap.
  std::function<long(char*, unsigned long)> Reader() {
    return [this](char* buffer, unsigned long size) -> long {
      if (next == chunks.size()) return atEnd;
      std::string& chunk = chunks[next];
      // A chunk larger than the buffer is handed out over several reads: 10 bytes through a buffer
      // of 4 come as 4, 4 and 2. An empty chunk would return 0 and look like the end of input, so
      // the tests pass none.
      size_t n = std::min<size_t>(size, chunk.size());
      std::copy_n(chunk.data(), n, buffer);
      chunk.erase(0, n);
      if (chunk.empty()) ++next;
      return static_cast<long>(n);
    };
  }
};

// Lines handed to tasks, recorded under a lock of their own.
struct Handled {
  std::mutex lock;
  std::vector<std::string> lines;
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(line);
  }
  // Tasks may finish in any order, so tests compare sorted copies, with the expected list sorted
  // the same way.
  std::vector<std::string> Sorted() {
    std::lock_guard<std::mutex> guard(lock);
    auto copy = lines;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
};

// Runs the loop over the chunks and returns what the tasks received. The true result means that
// the tasks finished within the 10 seconds, so the list is complete when it is read.
std::vector<std::string> LinesHandledFrom(std::vector<std::string> chunks) {
  FakeInput input{std::move(chunks)};
  Handled handled;
  EXPECT_TRUE(RunLineLoop(input.Reader(), [&](std::string line) { handled.Add(line); }, 10s));
  return handled.Sorted();
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(LineLoop, CutsLinesAtLineFeedsAndHandsOnEveryNonEmptyOne) {
  EXPECT_EQ(LinesHandledFrom({"a\nb\n"}), Sorted({"a", "b"}));
  EXPECT_EQ(LinesHandledFrom({"last line without LF"}), Sorted({"last line without LF"}));
  // Three reads, two lines: "sp" waits for "lit" from the next read, and "across" for " reads"
  // from the one after.
  EXPECT_EQ(LinesHandledFrom({"sp", "lit\nacross", " reads\n"}), Sorted({"split", "across reads"}));
  EXPECT_EQ(LinesHandledFrom({}), std::vector<std::string>{});
}

TEST(LineLoop, RemovesOneFinalCarriageReturnAndABomOnEveryLine) {
  EXPECT_EQ(LinesHandledFrom({"crlf\r\n"}), Sorted({"crlf"}));
  // Only the last carriage return belongs to the line end; the one before it is content and stays.
  EXPECT_EQ(LinesHandledFrom({"two\r\r\n"}), Sorted({"two\r"}));
  EXPECT_EQ(LinesHandledFrom({"in\rside\n"}), Sorted({"in\rside"}));
  // The literals are split after \xBF because a hex escape takes in every hex digit that follows:
  // the "f" of "first" would become part of it.
  EXPECT_EQ(LinesHandledFrom({"\xEF\xBB\xBF" "first\n\xEF\xBB\xBF" "second\r\n"}), Sorted({"first", "second"}));
  EXPECT_EQ(LinesHandledFrom({"x\xEF\xBB\xBF\n"}), Sorted({"x\xEF\xBB\xBF"}));  // only at the start
  // One byte order mark is taken off per line, so the second of two stays as content.
  EXPECT_EQ(LinesHandledFrom({"\xEF\xBB\xBF\xEF\xBB\xBF" "double\n"}), Sorted({"\xEF\xBB\xBF" "double"}));
}

TEST(LineLoop, EmptyLinesLoneCrAndLoneBomMakeNoTask) {
  // The pieces between the line feeds are empty, a lone CR, a lone mark, or a mark with a CR. Each
  // is empty once stripped, which is why the check for emptiness has to come after the stripping.
  EXPECT_EQ(LinesHandledFrom({"\n\n\r\n\xEF\xBB\xBF\n\xEF\xBB\xBF\r\nreal\n\n"}), Sorted({"real"}));
  EXPECT_EQ(LinesHandledFrom({"   \n\t\n"}), Sorted({"   ", "\t"}));  // blanks are not empty
}

TEST(LineLoop, AReadErrorCountsAsEndOfInput) {
  // The error comes after "two", which has no line feed yet; it must still be handed on, just as
  // at an ordinary end of input.
  FakeInput input{{"one\ntwo"}, -1};
  Handled handled;
  EXPECT_TRUE(RunLineLoop(input.Reader(), [&](std::string line) { handled.Add(line); }, 10s));
  EXPECT_EQ(handled.Sorted(), Sorted({"one", "two"}));
}

TEST(LineLoop, ByteByByteInputGivesTheSameLines) {
  // One byte per read splits both the CR LF pair and the three-byte mark across reads, so
  // stripping must work on the assembled line and not on what a single read returned.
  std::string all = "{\"id\":1}\r\n\xEF\xBB\xBF{\"id\":2}\n\n";
  std::vector<std::string> chunks;
  for (char c : all) chunks.emplace_back(1, c);
  EXPECT_EQ(LinesHandledFrom(chunks), Sorted({"{\"id\":1}", "{\"id\":2}"}));
}

TEST(LineLoop, ASlowRequestNeverHoldsUpAPing) {
  // The ping task fulfils the promise and the slow task waits for it, so the slow one can succeed
  // only while both are in flight.
  std::promise<void> pingAnswered;
  std::shared_future<void> pingDone = pingAnswered.get_future().share();
  Handled order;
  FakeInput input{{"slow\nping\n"}};
  bool drained = RunLineLoop(
      input.Reader(),
      [&](const std::string& line) {
        if (line == "slow") {
          // Held until the ping has been answered; a loop that ran lines one after another would
          // make this wait run out first.
          bool pingFirst = pingDone.wait_for(10s) == std::future_status::ready;
          order.Add(pingFirst ? "slow after ping" : "slow before ping");
        } else {
          order.Add("ping");
          pingAnswered.set_value();
        }
      },
      20s);
  EXPECT_TRUE(drained);
  // Sorting hides the order of the entries, so the slow task's own text carries it.
  EXPECT_EQ(order.Sorted(), Sorted({"ping", "slow after ping"}));
}

// Each task waits inside the handler until all 64 have entered it. With fewer running at once, the
// first ones would time out after 10 seconds and sawAll would stay below 64.
TEST(LineLoop, ManyBlockedRequestsAllRunAtOnce) {
  constexpr int kLines = 64;
  std::mutex lock;
  std::condition_variable allStarted;
  int started = 0;
  std::string input;
  for (int i = 0; i < kLines; ++i) input += "line\n";
  FakeInput fake{{input}};
  std::atomic<int> sawAll{0};
  EXPECT_TRUE(RunLineLoop(
      fake.Reader(),
      [&](std::string) {
        std::unique_lock<std::mutex> guard(lock);
        ++started;
        allStarted.notify_all();
        // The wait lets go of the lock, so the other tasks can get in to count themselves. The
        // count only rises, so a task that wakes late still finds the condition true.
        if (allStarted.wait_for(guard, 10s, [&] { return started == kLines; })) ++sawAll;
      },
      20s));
  EXPECT_EQ(sawAll.load(), kLines);
}

TEST(LineLoop, EndOfInputWaitsForARequestThatFinishesInTime) {
  FakeInput input{{"late answer\n"}};
  std::atomic<bool> answered{false};
  auto start = std::chrono::steady_clock::now();
  bool drained = RunLineLoop(
      input.Reader(),
      [&](std::string) {
        std::this_thread::sleep_for(200ms);
        answered = true;
      },
      10s);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(answered.load()) << "the answer comes before the loop ends";
  // The lower bound shows that the loop waited for the task rather than returning at the end of
  // input.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(LineLoop, EndOfInputGivesUpAfterTheDrainLimit) {
  // The task left running outlives this test: what it touches is shared with it, not borrowed.
  struct Shared {
    // Must be declared before the future below, whose initialiser uses it: members are initialised
    // in order of declaration.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0};
  };
  auto shared = std::make_shared<Shared>();
  FakeInput input{{"never finishes\nquick\n"}};
  auto start = std::chrono::steady_clock::now();
  bool drained = RunLineLoop(
      input.Reader(),
      [shared](const std::string& line) {
        // Longer than the 5 seconds the loop is allowed below, so a loop that waited for this task
        // would fail the test. The wait is still bounded, so the thread cannot hang for good.
        if (line != "quick") shared->released.wait_for(30s);
        ++shared->finished;
      },
      300ms);
  auto lasted = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(drained);
  EXPECT_GE(lasted, 300ms);
  EXPECT_LT(lasted, 5s);
  // Just the quick task has counted itself. The held one adds its own count after the release
  // below, so this has to be read first.
  EXPECT_EQ(shared->finished.load(), 1);
  shared->release.set_value();
}

TEST(LineLoop, EndOfInputWithNothingInFlightEndsAtOnce) {
  // Both lines are empty once stripped, so no task starts and the 10-second drain limit must not
  // be waited out.
  FakeInput input{{"\n\r\n"}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(RunLineLoop(input.Reader(), [](std::string) {}, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(LineLoop, TenThousandLinesAreAllHandled) {
  // The lines come as one chunk of 48,890 bytes, so any read smaller than that may end in the
  // middle of a number.
  std::string all;
  for (int i = 0; i < 10000; ++i) all += std::to_string(i) + "\n";
  FakeInput input{{all}};
  std::atomic<int> count{0};
  std::atomic<long long> sum{0};
  EXPECT_TRUE(RunLineLoop(
      input.Reader(),
      [&](std::string line) {
        ++count;
        sum += std::stoll(line);
      },
      30s));
  EXPECT_EQ(count.load(), 10000);
  // The numbers 0 to 9999 add up to 49,995,000. The count alone would miss one line lost and
  // another handled twice; the sum shows it, as it would a number cut in two.
  EXPECT_EQ(sum.load(), 9999LL * 10000 / 2);
}

}  // namespace

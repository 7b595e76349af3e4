// The trace's one writer: texts keep the order they were traced in, a tracing thread never waits
// for the lock another process holds, and each text waits for the lock at most its own limit.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "trace/trace_writer.h"

using namespace std::chrono_literals;

namespace {

// A file and its cross-process lock, played in memory: the lock can be held "by another process".
struct FakeFile {
  // Guards the fields below and is held only for short moments. The lock of the other process is
  // played by heldElsewhere, not by this mutex.
  std::mutex lock;
  std::condition_variable freed;
  bool heldElsewhere = false;
  bool ownedByWriter = false;
  // One entry per append call, so its size counts the writes and not the submitted texts.
  std::vector<std::pair<std::string, int64_t>> appends;

  // The callbacks capture this, so the FakeFile must outlive the writer that uses them. Each test
  // declares the file before the writer, which destroys the writer first.
  TraceWriter::Sink Sink() {
    TraceWriter::Sink sink;
    sink.lock = [this](std::chrono::milliseconds limit) {
      std::unique_lock<std::mutex> guard(lock);
      // The wait releases the mutex while it sleeps, so HoldElsewhere can get in and change the
      // flag. It returns the predicate's value at the timeout, so false means the lock was still
      // held elsewhere when the limit ran out.
      if (!freed.wait_for(guard, limit, [this] { return !heldElsewhere; })) return false;
      ownedByWriter = true;
      return true;
    };
    sink.append = [this](const std::string& text, int64_t threshold) {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_TRUE(ownedByWriter) << "appends happen under the lock only";
      appends.emplace_back(text, threshold);
    };
    sink.unlock = [this] {
      std::lock_guard<std::mutex> guard(lock);
      ownedByWriter = false;
    };
    return sink;
  }
  void HoldElsewhere(bool held) {
    std::lock_guard<std::mutex> guard(lock);
    heldElsewhere = held;
    freed.notify_all();
  }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock);
    std::string all;
    for (const auto& [text, threshold] : appends) all += text;
    return all;
  }
};

TEST(TraceWriter, AnUncontendedTextIsInTheFileWhenSubmitReturns) {
  FakeFile file;
  TraceWriter writer(file.Sink(), 5000ms, 1 << 20);
  writer.Submit("one\n", 10);
  // Read without a Flush first, so the text must have been written by the time Submit came back.
  EXPECT_EQ(file.Text(), "one\n");
}

TEST(TraceWriter, TracingThreadsNeverWaitForALockHeldElsewhereAndEveryTextKeepsItsOrder) {
  FakeFile file;
  file.HoldElsewhere(true);
  // The 30 s limit is far above the 5 s allowed below, so a Submit that waited for the lock would
  // fail the test. The capacity of 16 MiB is ample for 2000 texts of at most 6 bytes, so nothing
  // is dropped for lack of room.
  TraceWriter writer(file.Sink(), 30000ms, 1 << 24);
  constexpr int kThreads = 4, kTexts = 500;
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kTexts; ++i) writer.Submit(std::to_string(t) + ":" + std::to_string(i) + "\n", 10);
    });
  for (auto& t : threads) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "Submit must not wait for the lock";
  EXPECT_EQ(file.Text(), "") << "nothing is written while another process holds the lock";

  file.HoldElsewhere(false);
  ASSERT_TRUE(writer.Flush(std::chrono::steady_clock::now() + 10s));
  // The number expected next from each thread. Threads may interleave freely; only the order
  // within one thread is checked. For "2:17" next[2] must be 17 and then becomes 18.
  std::vector<int> next(kThreads, 0);
  std::string text = file.Text();
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    int t = std::stoi(line.substr(0, line.find(':')));
    EXPECT_EQ(std::stoi(line.substr(line.find(':') + 1)), next[t]++) << "texts of one thread stay in order";
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kTexts)) << "no text is lost";
  EXPECT_EQ(writer.Dropped(), 0u);
  EXPECT_LT(file.appends.size(), 10u) << "queued texts go out in batches";
}

TEST(TraceWriter, ATextThatWaitedItsLimitIsDroppedAndLaterOnesWaitOn) {
  FakeFile file;
  file.HoldElsewhere(true);
  TraceWriter writer(file.Sink(), 200ms, 1 << 20);
  writer.Submit("early\n", 10);
  // The drop happens in the background after about 200 ms, so the test polls for it, with 10 s as
  // the bound for a slow machine.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (writer.Dropped() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(writer.Dropped(), 1u) << "the lock was not had within the text's limit";
  writer.Submit("late\n", 10);
  file.HoldElsewhere(false);
  ASSERT_TRUE(writer.Flush(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(file.Text(), "late\n");
}

TEST(TraceWriter, TextsOfAnotherThresholdGoOutAsAWriteOfTheirOwn) {
  FakeFile file;
  file.HoldElsewhere(true);
  TraceWriter writer(file.Sink(), 5000ms, 1 << 20);
  // All three texts queue up behind the held lock. The threshold changes from 1 to 50 after the
  // first, so that one is written alone, while the two that share 50 are joined into one append.
  writer.Submit("begin\n", 1);
  writer.Submit("a\n", 50);
  writer.Submit("b\n", 50);
  file.HoldElsewhere(false);
  ASSERT_TRUE(writer.Flush(std::chrono::steady_clock::now() + 10s));
  ASSERT_EQ(file.appends.size(), 2u);
  EXPECT_EQ(file.appends[0], (std::pair<std::string, int64_t>("begin\n", 1)));
  EXPECT_EQ(file.appends[1], (std::pair<std::string, int64_t>("a\nb\n", 50)));
}

TEST(TraceWriter, TextBeyondTheQueuesCapacityIsDroppedNotWaitedFor) {
  FakeFile file;
  file.HoldElsewhere(true);
  // The first text takes 6 of the 10 bytes and still counts while it waits for the lock. The
  // second would make 12, so it is dropped within Submit, and the count can be checked at once.
  TraceWriter writer(file.Sink(), 5000ms, 10);
  writer.Submit("12345\n", 10);
  writer.Submit("67890\n", 10);  // would take the queue past 10 bytes
  EXPECT_EQ(writer.Dropped(), 1u);
  file.HoldElsewhere(false);
  ASSERT_TRUE(writer.Flush(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(file.Text(), "12345\n");
}

}  // namespace

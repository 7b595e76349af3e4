// The echo of trace messages on standard error: it never holds up a thread that traces, drops
// and counts what does not fit while the reader is away, and tells of the loss once it flows.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trace/error_echo.h"

using namespace std::chrono_literals;

namespace {

// A standard error whose reader is away until Open() is called: every write blocks until then.
class StalledReader {
 public:
  // The writer shares the reader: an echo's writer thread may outlive its test.
  static ErrorEcho::Writer WriterOf(const std::shared_ptr<StalledReader>& reader) {
    return [reader](const std::string& text) { reader->Write(text); };
  }
  void Write(const std::string& text) {
    std::unique_lock<std::mutex> guard(lock_);
    ++writesStarted_;
    started_.notify_all();
    open_.wait(guard, [this] { return isOpen_; });
    written_.push_back(text);
  }
  void Open() {
    std::lock_guard<std::mutex> guard(lock_);
    isOpen_ = true;
    open_.notify_all();
  }
  bool WaitForFirstWrite() {
    std::unique_lock<std::mutex> guard(lock_);
    return started_.wait_for(guard, 5s, [this] { return writesStarted_ > 0; });
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> guard(lock_);
    return written_;
  }

 private:
  std::mutex lock_;
  std::condition_variable open_, started_;
  bool isOpen_ = false;
  int writesStarted_ = 0;
  std::vector<std::string> written_;
};

TEST(ErrorEcho, ATracingThreadNeverWaitsForAReaderThatIsAway) {
  auto reader = std::make_shared<StalledReader>();
  auto* echo = new ErrorEcho(StalledReader::WriterOf(reader), 100);  // its writer thread outlives the test
  echo->Echo("first\n");
  ASSERT_TRUE(reader->WaitForFirstWrite());
  // The writer is stuck in its first write; ten thousand more echoes return at once.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10000; ++i) echo->Echo("message " + std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(echo->Flush(50ms)) << "nothing can be written while the reader is away";
  reader->Open();
  ASSERT_TRUE(echo->Flush(5s));
}

TEST(ErrorEcho, WhatDoesNotFitIsDroppedCountedAndToldOnceTheEchoFlowsAgain) {
  auto reader = std::make_shared<StalledReader>();
  auto* echo = new ErrorEcho(StalledReader::WriterOf(reader), 30);  // its writer thread outlives the test
  echo->Echo("0123456789\n");  // 11 bytes, taken by the writer and held there
  ASSERT_TRUE(reader->WaitForFirstWrite());
  echo->Echo("abcdefghij\n");  // 22 bytes queued in all
  echo->Echo("klmnopqrst\n");  // 33 would not fit: dropped
  echo->Echo("uvwxyz0123\n");  // dropped
  EXPECT_EQ(echo->DroppedSinceNotice(), 2u);
  reader->Open();
  ASSERT_TRUE(echo->Flush(5s));
  echo->Echo("after\n");
  ASSERT_TRUE(echo->Flush(5s));
  EXPECT_EQ(reader->Written(), (std::vector<std::string>{"0123456789\n", "abcdefghij\n", ErrorEcho::DroppedNotice(2),
                                                         "after\n"}));
  EXPECT_EQ(echo->DroppedSinceNotice(), 0u);
}

TEST(ErrorEcho, TheNoticeNamesTheCountAndTheCause) {
  EXPECT_EQ(ErrorEcho::DroppedNotice(1234),
            "ZelmoraMCPHub: 1234 trace messages were not echoed here while standard error was not being read\n");
}

TEST(ErrorEcho, MessagesLeaveInTheOrderTheyWereEchoed) {
  auto reader = std::make_shared<StalledReader>();
  reader->Open();
  auto* echo = new ErrorEcho(StalledReader::WriterOf(reader), 1 << 20);  // its writer thread outlives the test
  std::vector<std::string> sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back(std::to_string(i) + "\n");
    echo->Echo(sent.back());
  }
  ASSERT_TRUE(echo->Flush(5s));
  EXPECT_EQ(reader->Written(), sent);
}

}  // namespace

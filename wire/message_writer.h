// The writer through which a unit below app/ sends the AI client messages of its own (the
// catalog's change notification, the listens' acknowledgements and notifications). app/ owns
// the one writer of standard output and hands it down at start, so these units report upward
// through what they are given and never include app/.
//
// Thread contract: a slot may be set and written through from any thread. Its lock guards only
// the writer it holds and is held only to copy it, never while a message is written.
#pragma once
#include <cpprest/json.h>

#include <functional>
#include <mutex>
#include <utility>

// Writes one message to the AI client as one line (or queues it behind the line being written);
// throws when the message cannot be written as JSON.
using MessageWriter = std::function<void(const web::json::value& message)>;

// Where a unit keeps the writer it was handed. Until one is handed (a unit under test that
// writes nothing), a message goes nowhere.
class MessageWriterSlot {
 public:
  void Set(MessageWriter write) {
    std::lock_guard<std::mutex> guard(lock_);
    write_ = std::move(write);
  }
  // Throws what the writer throws.
  void Write(const web::json::value& message) {
    MessageWriter write;
    {
      std::lock_guard<std::mutex> guard(lock_);
      write = write_;
    }
    if (write) write(message);
  }

 private:
  std::mutex lock_;
  MessageWriter write_;
};

// Every body the hub reads has a cap: an answer that never ends, or one larger than the cap, fails
// the exchange at once and drops the connection, whole or read line by line; one within the cap
// arrives whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "platform/process.h"
#include "wire/http.h"

using testsupport::LoopbackServer;
using testsupport::ReceivedRequest;
using namespace std::chrono_literals;

namespace {

constexpr size_t kCap = 1 << 20;

wire::HttpRequest Post(const std::string& url) {
  wire::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::seconds(20);
  request.maxBodyBytes = kCap;
  return request;
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// A peer whose chunked answer never ends: it sends until the hub drops the connection (or the
// server stops), and counts what it managed to send.
struct EndlessAnswer {
  std::atomic<size_t> sent{0};
  std::atomic<bool> dropped{false};
  LoopbackServer server{[this](const ReceivedRequest&, LoopbackServer::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string piece = Chunk("data: " + std::string(64 * 1024, 'x') + "\n");
    // Past 64 MiB the hub has not stopped it: give up rather than run forever.
    while (sent < (64u << 20)) {
      if (!c.TrySend(piece)) {
        dropped = true;
        return;
      }
      sent += piece.size();
    }
  }};
};

TEST(HttpBodyCap, AnAnswerThatNeverEndsFailsAtTheCapAndIsDropped) {
  EndlessAnswer peer;
  auto reply = wire::SendHttp(Post(peer.server.Url("/"))).get();
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(reply.ReadBody().get(), wire::HttpBodyTooLarge);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (int i = 0; i < 500 && !peer.dropped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.dropped) << "the connection stayed open";
  EXPECT_LT(peer.sent.load(), kCap + (8u << 20)) << "far more than the cap was taken from the peer";
}

TEST(HttpBodyCap, ALineByLineReaderMeetsTheCapToo) {
  EndlessAnswer peer;
  auto reply = wire::SendHttp(Post(peer.server.Url("/"))).get();
  EXPECT_THROW(
      {
        while (reply.ReadLine(kCap).get()) {
        }
      },
      wire::HttpBodyTooLarge);
}

TEST(HttpBodyCap, ABodyOfKnownLengthBeyondTheCapFailsAndOneAtTheCapArrivesWhole) {
  struct Case {
    size_t size;
    bool arrives;
  } cases[] = {{kCap, true}, {kCap + 1, false}, {3 * kCap, false}, {0, true}};
  for (const auto& c : cases) {
    std::string body(c.size, 'y');
    LoopbackServer server(LoopbackServer::Answering(200, "application/json", body));
    auto reply = wire::SendHttp(Post(server.Url("/"))).get();
    if (c.arrives) {
      EXPECT_EQ(reply.ReadBody().get(), body) << c.size;
    } else {
      EXPECT_THROW(reply.ReadBody().get(), wire::HttpBodyTooLarge) << c.size;
    }
  }
}

// The whole-body exchange straight to a loopback address keeps the same cap, endless or not.
TEST(HttpBodyCap, TheExchangeStraightToALoopbackAddressMeetsTheCapToo) {
  EndlessAnswer peer;
  auto endless = Post(peer.server.Url("/"));
  endless.connectAddress = "127.0.0.1";
  EXPECT_THROW(wire::SendHttpForBody(endless).get(), wire::HttpBodyTooLarge);
  for (int i = 0; i < 500 && !peer.dropped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(peer.dropped) << "the connection stayed open";
  EXPECT_LT(peer.sent.load(), kCap + (8u << 20)) << "far more than the cap was taken from the peer";
  for (size_t size : {kCap, kCap + 1}) {
    std::string body(size, 'y');
    LoopbackServer server(LoopbackServer::Answering(200, "application/json", body));
    auto request = Post(server.Url("/"));
    request.connectAddress = "127.0.0.1";
    if (size == kCap)
      EXPECT_EQ(*wire::SendHttpForBody(request).get(), body);
    else
      EXPECT_THROW(wire::SendHttpForBody(request).get(), wire::HttpBodyTooLarge);
  }
}

#ifndef _WIN32
// A head that never ends (one header line without end) fails the exchange at the head's cap, as
// a head too large, and the connection is dropped: the product route reads no further than it.
// (On Windows this route is WinHTTP's, which is given the same bound; wine does not keep it.)
TEST(HttpHeadCap, AHeadThatNeverEndsFailsAtItsCapOnTheLoopbackRoute) {
  std::atomic<size_t> sent{0};
  std::atomic<bool> dropped{false};
  LoopbackServer server([&](const ReceivedRequest&, LoopbackServer::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nX-Endless: ");
    const std::string piece(64 * 1024, 'h');
    while (sent < (64u << 20)) {
      if (!c.TrySend(piece)) {
        dropped = true;
        return;
      }
      sent += piece.size();
    }
  });
  auto request = Post(server.Url("/"));
  request.connectAddress = "127.0.0.1";
  try {
    wire::SendHttpForBody(request).get();
    ADD_FAILURE() << "the exchange went through";
  } catch (const wire::HttpHeadersTooLarge& e) {
    EXPECT_STREQ(e.what(), "the headers of the answer are larger than the 64 KiB the hub accepts");
  }
  for (int i = 0; i < 500 && !dropped; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped) << "the connection stayed open";
  EXPECT_LT(sent.load(), 8u << 20) << "far more than the head's cap was taken from the peer";
  EXPECT_EQ(wire::kMaxHttpHeadBytes, 64u * 1024);
}
#endif

// Bodies still arriving share one budget: with a bound of 1 MiB, an answer held part way at
// 700 KiB leaves room for no answer of 500 KiB, which is refused for the budget (not as too
// large: it is well within its cap) while the first goes on and arrives whole; once it has, its
// room is back and the next 500 KiB arrive.
TEST(HttpBodyBudget, AnAnswerThatWouldPassTheSharedBoundFailsAndTheOthersGoOn) {
  constexpr size_t kBound = 1 << 20;
  constexpr size_t kHeldPart = 700 * 1024, kRest = 100 * 1024, kOther = 500 * 1024;
  struct Case {
    const char* path;
    bool straightToLoopback;  // the exchange of SendHttpForBody with an address, or SendHttp and its reply
  } cases[] = {{"straight to the loopback address", true}, {"through SendHttp and its reply", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto budget = std::make_shared<wire::BodyBudget>(kBound);
    std::promise<void> release;
    auto released = release.get_future().share();
    LoopbackServer held([released](const ReceivedRequest&, LoopbackServer::Connection& connection) {
      connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
      connection.Send(Chunk(std::string(kHeldPart, 'a')));
      released.wait_for(20s);
      connection.Send(Chunk(std::string(kRest, 'b')) + Chunk(""));
    });
    LoopbackServer other(LoopbackServer::Answering(200, "application/json", std::string(kOther, 'c')));
    auto Request = [&](const LoopbackServer& server) {
      auto request = Post(server.Url("/"));
      request.maxBodyBytes = 4 * kBound;  // each answer alone is well within its own cap
      request.bodyBudget = budget;
      if (c.straightToLoopback) request.connectAddress = "127.0.0.1";
      return request;
    };
    auto Body = [&](const wire::HttpRequest& request) {
      if (c.straightToLoopback) return wire::SendHttpForBody(request).then([](std::shared_ptr<std::string> b) {
        return std::move(*b);
      });
      return wire::SendHttp(request).then([](wire::HttpReply reply) { return reply.ReadBody(); });
    };

    auto first = Body(Request(held));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (budget->Held() < kHeldPart && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_GE(budget->Held(), kHeldPart) << "the held part never arrived";
    size_t heldByTheFirst = budget->Held();
    EXPECT_THROW(Body(Request(other)).get(), wire::HttpBodyBudgetRefused);
#ifdef _WIN32
    // The refused answer's room is back with its failure, whenever the library lets go of it.
    // (On Linux a refused answer takes no room at all, and the first one's room may still grow
    // ahead of its bytes meanwhile.)
    if (!c.straightToLoopback) {
      EXPECT_EQ(budget->Held(), heldByTheFirst);
    }
#else
    (void)heldByTheFirst;
#endif
    EXPECT_FALSE(first.is_done()) << "the first answer goes on";
    release.set_value();
    EXPECT_EQ(first.get(), std::string(kHeldPart, 'a') + std::string(kRest, 'b'));
    // The room of a body comes back once it has been read whole, by the time its reader has it.
    EXPECT_EQ(budget->Held(), 0u);
    EXPECT_EQ(Body(Request(other)).get().size(), kOther);
  }
}

// An answer of stated length holds at most its length of the budget while it arrives, to its
// last byte: one that took more near its end (room for a whole read step past it, grown by half)
// would push other answers out of a budget they fit together. Each answer's last bytes are held
// back, so that every one is read up to its end before it can end.
TEST(HttpBodyBudget, AnAnswerOfStatedLengthHoldsNoMoreThanItsLength) {
  constexpr size_t kSize = 1 << 20, kAnswers = 4, kHeldBack = 10;
  struct Case {
    const char* path;
    bool straightToLoopback;
  } cases[] = {{"straight to the loopback address", true}, {"through the library's client", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto budget = std::make_shared<wire::BodyBudget>(8 * kSize);  // room to spare for a greedy reader
    std::promise<void> release;
    auto released = release.get_future().share();
    const std::string body(kSize, 'q');
    std::atomic<size_t> heldBack{0};
    LoopbackServer server([&](const ReceivedRequest&, LoopbackServer::Connection& connection) {
      connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(kSize) + "\r\n\r\n" + body.substr(0, kSize - kHeldBack));
      ++heldBack;
      released.wait_for(20s);
      connection.Send(body.substr(kSize - kHeldBack));
    });
    std::vector<pplx::task<std::string>> answers;
    for (size_t i = 0; i < kAnswers; ++i) {
      auto request = Post(server.Url("/"));
      request.maxBodyBytes = 2 * kSize;
      request.bodyBudget = budget;
      if (c.straightToLoopback) {
        request.connectAddress = "127.0.0.1";
        answers.push_back(
            wire::SendHttpForBody(request).then([](std::shared_ptr<std::string> b) { return std::move(*b); }));
      } else {
        answers.push_back(wire::SendHttp(request).then([](wire::HttpReply reply) { return reply.ReadBody(); }));
      }
    }
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (heldBack < kAnswers && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(heldBack.load(), kAnswers) << "the answers were never sent together";
    release.set_value();
    for (auto& answer : answers) EXPECT_EQ(answer.get(), body);
    EXPECT_LE(budget->MostHeld(), kAnswers * kSize);
    EXPECT_EQ(budget->Held(), 0u);
  }
}

// An exchange that held a large body (read whole, or cut at its cap) asks for the memory it took
// to go back to the system once the hub is quiet; one of a small body does not, nor one refused
// for its stated length before it took any.
TEST(HttpBodyCap, ALargeBodyAsksForItsMemoryBackOnceItsExchangeIsDoneWithIt) {
  struct Case {
    const char* what;
    std::optional<size_t> size;  // none: an answer that never ends, cut at the cap
    bool asks;
  } cases[] = {{"a small answer", 1000, false}, {"a large answer", kCap + 1, true}, {"one that never ends", {}, true}};
  for (bool straightToLoopback : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(straightToLoopback ? "straight to the loopback address" : "through the library's client");
      std::unique_ptr<LoopbackServer> answering;
      std::unique_ptr<EndlessAnswer> endless;
      if (c.size)
        answering = std::make_unique<LoopbackServer>(
            LoopbackServer::Answering(200, "application/json", std::string(*c.size, 'z')));
      else
        endless = std::make_unique<EndlessAnswer>();
      auto request = Post(c.size ? answering->Url("/") : endless->server.Url("/"));
      request.maxBodyBytes = 2 * kCap;
      auto before = platform::FreeMemoryReturnsAsked();
      try {
        if (straightToLoopback) {
          request.connectAddress = "127.0.0.1";
          wire::SendHttpForBody(request).get();
        } else {
          wire::SendHttp(request).then([](wire::HttpReply reply) { return reply.ReadBody(); }).get();
        }
        EXPECT_TRUE(c.size) << "an answer that never ends arrived";
      } catch (const wire::HttpBodyTooLarge&) {
        EXPECT_FALSE(c.size) << c.what;
      }
      EXPECT_EQ(platform::FreeMemoryReturnsAsked() > before, c.asks) << c.what;
    }
  }
}

TEST(HttpBodyBudget, TakesRoomUpToItsBoundAndNeverPastIt) {
  wire::BodyBudget budget(100);
  EXPECT_TRUE(budget.Take(60));
  EXPECT_FALSE(budget.Take(41));
  EXPECT_EQ(budget.Held(), 60u) << "a refused take takes nothing";
  EXPECT_TRUE(budget.Take(40));
  EXPECT_FALSE(budget.Take(1));
  budget.Give(100);
  EXPECT_FALSE(budget.Take(101));
  EXPECT_FALSE(budget.Take(SIZE_MAX));
  EXPECT_TRUE(budget.Take(100));
}

TEST(HttpBodyCap, TheDefaultCapIsSixtyFourMebibytesAndTheSharedBoundTwoHundredFiftySix) {
  EXPECT_EQ(wire::kMaxHttpBodyBytes, 64u * 1024 * 1024);
  EXPECT_EQ(wire::HttpRequest().maxBodyBytes, wire::kMaxHttpBodyBytes);
  EXPECT_EQ(wire::BodyBudget::Shared()->Cap(), 256u * 1024 * 1024);
  EXPECT_EQ(wire::HttpRequest().bodyBudget, wire::BodyBudget::Shared());
}

}  // namespace

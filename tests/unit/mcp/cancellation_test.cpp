// The registry of requests in flight: a cancellation reaches every request of its id and no
// other, also when its line was handled before the request's own.
#include <gtest/gtest.h>

#include <atomic>

#include "mcp/cancellation.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"

using web::json::value;

namespace {

value Id(const char* json) { return wire::ParseJson(json); }

TEST(RequestCancellation, CancelsTheRequestOfThatIdOnly) {
  RequestInFlight one(Id("101"));
  RequestInFlight text(Id(R"("101")"));
  std::atomic<bool> called{false};
  one.Token().register_callback([&called] { called = true; });
  EXPECT_TRUE(CancelRequest(Id("101")));
  EXPECT_TRUE(one.IsCancelled());
  EXPECT_TRUE(called);
  EXPECT_FALSE(text.IsCancelled()) << "1 and \"1\" are two ids";
}

// Two ids the parser reads as one double are still two requests: each is known by its text.
TEST(RequestCancellation, NamesANumericIdByTheTextItWasSentWith) {
  auto sent = [](const std::string& id) {
    std::string line = "{\"id\":" + id + "}";
    return RequestId(wire::ParseJson(line), line);
  };
  RequestInFlight first(sent("18446744073709551616"));
  RequestInFlight second(sent("18446744073709551617"));
  RequestInFlight tiny(sent("1e-400"));
  RequestInFlight zero(sent("0"));
  EXPECT_TRUE(CancelRequest(sent("18446744073709551617")));
  EXPECT_TRUE(second.IsCancelled());
  EXPECT_FALSE(first.IsCancelled());
  EXPECT_TRUE(CancelRequest(sent("1e-400")));
  EXPECT_TRUE(tiny.IsCancelled());
  EXPECT_FALSE(zero.IsCancelled());
}

TEST(RequestCancellation, ACancellationHandledBeforeItsRequestCancelsItAtOnce) {
  EXPECT_FALSE(CancelRequest(Id("202")));
  RequestInFlight late(Id("202"));
  EXPECT_TRUE(late.IsCancelled());
  // Used up: the next request of that id runs.
  RequestInFlight next(Id("203"));
  EXPECT_FALSE(next.IsCancelled());
}

TEST(RequestCancellation, ACancellationAfterItsRequestEndedSparesALaterRequestOfThatId) {
  { RequestInFlight done(Id("303")); }
  EXPECT_FALSE(CancelRequest(Id("303")));
  RequestInFlight reused(Id("303"));
  EXPECT_FALSE(reused.IsCancelled());
}

TEST(RequestCancellation, EarlyCancellationsAreFewAndTakenOnce) {
  EXPECT_FALSE(CancelRequest(Id(R"("listen:9")")));
  EXPECT_TRUE(TakeEarlyCancellation(Id(R"("listen:9")")));
  EXPECT_FALSE(TakeEarlyCancellation(Id(R"("listen:9")")));
  // Only the newest are kept.
  for (size_t i = 0; i < kEarlyCancellations + 1; ++i) CancelRequest(value::number(static_cast<int>(10000 + i)));
  EXPECT_FALSE(TakeEarlyCancellation(value::number(10000)));
  EXPECT_TRUE(TakeEarlyCancellation(value::number(static_cast<int>(10000 + kEarlyCancellations))));
}

TEST(RequestCancellation, SeveralRequestsOfOneIdAreAllCancelled) {
  RequestInFlight first(Id("404"));
  RequestInFlight second(Id("404"));
  EXPECT_TRUE(CancelRequest(Id("404")));
  EXPECT_TRUE(first.IsCancelled());
  EXPECT_TRUE(second.IsCancelled());
}

}  // namespace

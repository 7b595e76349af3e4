// A call to an instance ends the moment the AI client cancels the request it serves, long before
// its own limit, and the listener sees the connection go.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "instances/instance_call.h"
#include "support/loopback_server.h"
#include "wire/json_wire.h"

using namespace testsupport;
using web::json::value;

namespace {

// Runs CallInstance against a loopback server that holds the connection open, so that only
// cancellation can end the call quickly. One test cancels while the request is held, the other
// before the call is made; both measure the time until get() throws.
TEST(InstanceCallCancellation, TheClientsCancellationEndsAHeldCallAtOnce) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    connection.HoldUntilStopped();
  });
  pplx::cancellation_token_source cancel;
  auto call = CallInstance(server.Url("/mirrow/"), "tools/call", wire::ParseJson(R"({"name":"list_grids"})"),
                           wire::ParseJson(R"({"name":"ZelmoraMCPHub","version":"1"})"), 7200, cancel.get_token());
  // Waits up to about 5 seconds (500 times 10 ms) for the request to arrive, so that the
  // cancellation meets a call in progress and not one still being sent.
  for (int i = 0; i < 500 && server.Requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(server.Requests().size(), 1u);
  auto start = std::chrono::steady_clock::now();
  cancel.cancel();
  EXPECT_THROW(call.get(), pplx::task_canceled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(InstanceCallCancellation, ACallOfARequestAlreadyCancelledFailsAtOnce) {
  LoopbackServer server([](const ReceivedRequest&, LoopbackServer::Connection& connection) {
    connection.HoldUntilStopped();
  });
  pplx::cancellation_token_source cancel;
  cancel.cancel();
  auto start = std::chrono::steady_clock::now();
  auto call = CallInstance(server.Url("/mirrow/"), "tools/list", value::object(),
                           wire::ParseJson(R"({"name":"ZelmoraMCPHub","version":"1"})"), 10, cancel.get_token());
  // Any exception type will do here, whereas the held call must end with pplx::task_canceled.
  EXPECT_ANY_THROW(call.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace

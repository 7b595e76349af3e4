// The real hub against peers that send what JSON text cannot carry or far more than they should:
// a product whose tool result holds 1e400, a client whose arguments hold it, and a client whose
// clientInfo is huge. Every tools/call still gets a result, and no probe carries the bulk.
#include <gtest/gtest.h>

#include <atomic>

#include "support/demo_product.h"
#include "support/hub_trace.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/scripted_tessavo.h"
#include "support/subprocess.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using namespace testsupport;
using web::json::value;

namespace {

// A scripted product listens on loopback, its port is written under a temporary home, and a hub
// process started on that home is driven through an McpSession. The tests write the port before
// they start the hub, so that its startup scan can find the product. They then check what the
// client was answered, and where it matters what the product received or what the hub traced. The
// home belongs to the fixture, so it outlives the product, hub and session objects local to each
// test body.
class HostilePeers : public ::testing::Test {
 protected:
  TempDir home;
  // The qualified call is needed: this member hides the namespace function of the same name, and
  // an unqualified call would find only the two-argument member.
  std::vector<std::string> TraceMessages(const std::string& component, const std::string& area) {
    return testsupport::TraceMessages(home.path(), component, area);
  }
};

// The largest double is about 1.8e308, so 1e400 has no finite value. The product's answer is
// scripted as text, which lets the number reach the hub as it stands.
TEST_F(HostilePeers, AProductResultHoldingANumberJsonCannotCarryBecomesAFailedResult) {
  ScriptedTessavo tessavo(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}],"n":1e400}})");
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  value result = session.CallTool("tessavo_get_started");
  EXPECT_TRUE(wire::At(result, "isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(result),
            "The result of tessavo_get_started could not be passed on: it holds a number beyond what JSON can carry. "
            "What the tool was asked to do may have been done.");
  // The hub goes on serving.
  EXPECT_EQ(wire::SerializeJson(McpSession::ResultOf(session.Request("ping"))), "{}");
  auto calls = TraceMessages("Tools", "Call");
  // Stops the test when nothing was traced, since back() on an empty vector is undefined.
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls.back(),
            "tessavo_get_started: the result could not be passed on: it holds a number that JSON cannot carry");
}

TEST_F(HostilePeers, ArgumentsHoldingANumberJsonCannotCarryAreNeverSentAndSaySo) {
  ScriptedTessavo tessavo(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})");
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  session.ToolNames();
  // Written as raw text because a JSON value built here could not hold 1e400 as a finite double.
  hub.WriteLine(
      R"({"jsonrpc":"2.0","id":77,"method":"tools/call","params":{"name":"tessavo_get_started","arguments":{"limit":1e400}}})");
  auto line = hub.ReadLineContaining("\"id\":77");
  ASSERT_TRUE(line.has_value());
  value answer = wire::ParseJson(*line);
  const value& result = wire::At(answer, "result");
  EXPECT_TRUE(wire::At(result, "isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(result),
            "The arguments could not be passed on to tessavo: they hold a number beyond what JSON can carry (such as "
            "1e400). Call the tool again with numbers in range.");
  // Counts tools/call alone, so the requests of discovery do not disturb the check.
  EXPECT_EQ(tessavo.CallsOf("tools/call"), 0u);
  auto calls = TraceMessages("Tools", "Call");
  ASSERT_GE(calls.size(), 1u);
  // This line names the tool without the product's prefix, unlike the line for a failed result,
  // which has tessavo_get_started.
  EXPECT_EQ(calls.back(), "get_started: not sent: its arguments hold a number that JSON cannot carry");
}

TEST_F(HostilePeers, AnAnswerThatNeverEndsIsCutAtTheCapAndTheModelIsToldWhy) {
  std::atomic<size_t> sent{0};
  // The handler adds to the counter while the test body may read it, hence the atomic. It is
  // declared before the product so that it outlives the handler that refers to it.
  ScriptedTessavo product([&sent](const ReceivedRequest&, LoopbackServer::Connection& c) {
    c.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One HTTP chunk: the size 10000 is hexadecimal, 65536 bytes, and the framing adds 9, so a
    // piece is 65545 bytes. No chunk of size zero is ever sent, so the body has no end, and spaces
    // are valid JSON whitespace.
    const std::string piece = std::string("10000\r\n") + std::string(0x10000, ' ') + "\r\n";
    // Sends until the hub drops the connection, 200 MiB at most.
    while (sent < (200u << 20) && c.TrySend(piece)) sent += piece.size();
  });
  WriteProductPorts(home.path(), {{"tessavo", product.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  value result = session.CallTool("tessavo_get_started", value::object(), std::chrono::seconds(60));
  EXPECT_TRUE(wire::At(result, "isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(result),
            "tessavo answered with more than the hub accepts (64 MiB): ask it for less at a time, for instance a "
            "smaller range or fewer rows.");
  // The hub read no further than the cap: the product could not send much more before the
  // connection was dropped (what is left is the sockets' buffers).
  EXPECT_LT(sent.load(), (64u << 20) + (16u << 20)) << sent.load() << " bytes were taken from the product";
}

TEST_F(HostilePeers, AHugeClientInfoIsAnsweredButProbesCarryOnlyItsNameVersionAndTitle) {
  ScriptedTessavo tessavo(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})");
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  value params = value::object();
  value clientInfo = value::object();
  wire::Set(clientInfo, "name", wire::String("big-client"));
  wire::Set(clientInfo, "version", wire::String("2.0"));
  wire::Set(clientInfo, "title", wire::String(std::string(300, 'T')));
  wire::Set(clientInfo, "blob", wire::String(std::string(4 << 20, 'x')));
  wire::Set(params, "clientInfo", clientInfo);
  wire::Set(params, "protocolVersion", wire::String("2025-06-18"));
  McpSession::ResultOf(session.Request("initialize", params));
  session.ToolNames();  // the startup scan, which probed with the hub's own identity, is over
  // Marks where the requests of the startup scan end, so that the loop below looks only at probes
  // made for list_instances.
  size_t before = tessavo.Requests().size();
  value listed = session.CallTool("list_instances");
  EXPECT_FALSE(wire::At(listed, "isError").as_bool());

  size_t probes = 0;
  for (const auto& request : tessavo.ProbesSince(before)) {
    ++probes;
    // An assertion, so that an oversized body is not parsed. The blob alone is 4 MiB, and the
    // title of 300 letters must arrive cut to 256.
    ASSERT_LT(request.body.size(), 4096u) << "a probe carried the client's bulk";
    value sent = wire::ParseJson(request.body);
    const value& info = wire::At(wire::At(wire::At(sent, "params"), "_meta"), "io.modelcontextprotocol/clientInfo");
    EXPECT_EQ(wire::Text(wire::At(info, "name")), "big-client (via ZelmoraMCPHub)");
    EXPECT_EQ(wire::Text(wire::At(info, "version")), "2.0");
    EXPECT_EQ(wire::Text(wire::At(info, "title")), std::string(256, 'T'));
    EXPECT_EQ(wire::Find(info, "blob"), nullptr);
  }
  // Without this the loop could pass by finding no probe at all.
  EXPECT_GE(probes, 1u);
}

TEST_F(HostilePeers, AnOrdinaryClientInfoIsPassedOnWhole) {
  ScriptedTessavo tessavo(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"ok"}]}})");
  WriteProductPorts(home.path(), {{"tessavo", tessavo.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  value params = wire::ParseJson(
      R"({"protocolVersion":"2025-06-18","clientInfo":{"name":"small","version":"1","extra":{"n":[1,2,3]}}})");
  McpSession::ResultOf(session.Request("initialize", params));
  session.ToolNames();
  size_t before = tessavo.Requests().size();
  session.CallTool("list_instances");
  bool seen = false;
  for (const auto& request : tessavo.ProbesSince(before)) {
    value sent = wire::ParseJson(request.body);
    const value& info = wire::At(wire::At(wire::At(sent, "params"), "_meta"), "io.modelcontextprotocol/clientInfo");
    // The whole text is compared: the unknown member extra survives and only the name gains its
    // suffix. The keys stand in sorted order, not as sent. The raw string needs the delimiter j
    // because the text itself holds a parenthesis followed by a quote.
    EXPECT_EQ(wire::SerializeJson(info), R"j({"extra":{"n":[1,2,3]},"name":"small (via ZelmoraMCPHub)","version":"1"})j");
    seen = true;
  }
  EXPECT_TRUE(seen);
}

}  // namespace

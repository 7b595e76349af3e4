// The real hub forwarding a product answer of 40 MiB, well under the cap: the client gets the
// result whole and meaning the same, and the hub's memory peaks at about twice the answer's size
// (the body as received, the client's line) and goes back once the line is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <fstream>

#include "support/demo_product.h"
#include "support/loopback_server.h"
#include "support/mcp_session.h"
#include "support/scripted_tessavo.h"
#include "support/sanitizers.h"
#include "support/subprocess.h"
#include "wire/json.h"
#include "wire/json_values.h"
#include "wire/json_wire.h"

using namespace testsupport;
using web::json::value;

namespace {

constexpr size_t kAnswerBytes = 40u << 20;

constexpr bool kUnderAddressSanitizer = HUB_ADDRESS_SANITIZER;

// A product's answer of about `bytes`, written as a product may write it: spread over lines and
// indented, its members in its own order, escapes of every kind, numbers in several notations,
// and the members resultType and _meta, which the hub takes out.
std::string LargeAnswer(size_t bytes) {
  const std::string piece =
      R"(row \"quoted\"\tcaf\u00e9 caf)" "\xC3\xA9" R"( \ud83d\ude00 \/ \\ back\nslash \u0000 end\r\n)";
  std::string head =
      "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 1,\n  \"result\": {\n    \"resultType\": \"complete\",\n"
      "    \"structuredContent\": {\"rows\": 12345678901234567890123, \"ratio\": 1.0, \"zero\": -0, \"big\": 1e2,"
      " \"list\": [ 1 , 2.5e-3 , true , false , null , { } , [ ] ]},\n"
      "    \"_meta\": {\"io.zelmora/elapsed\": 1e400},\n"
      "    \"content\": [\n      {\"type\": \"text\", \"text\": \"";
  std::string tail = "\"}\n    ],\n    \"isError\": false\n  }\n}\n";
  std::string answer = head;
  answer.reserve(bytes + piece.size());
  while (answer.size() + piece.size() + tail.size() <= bytes) answer += piece;
  answer += tail;
  return answer;
}

// What the client must receive of it: the result without resultType and _meta.
value ExpectedResult(const std::string& answer) {
  value result = wire::At(wire::ParseJson(answer), "result");
  wire::Erase(result, "resultType");
  wire::Erase(result, "_meta");
  return result;
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long StatusKb(int pid, const std::string& field) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

// Sets the process's peak resident size back to its present size, so that the peak read later is
// the call's own, whatever the start-up cost. False where the kernel does not offer it.
bool ResetPeak(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.close();
  return static_cast<bool>(clear);
}

// Reads lines until the answer of that id (notifications may come in between).
std::optional<std::string> AnswerOf(Subprocess& hub, int id, std::chrono::milliseconds limit) {
  std::string start = R"({"id":)" + std::to_string(id) + ",";
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = hub.ReadLine(left);
    if (!line || line->rfind(start, 0) == 0) return line;
  }
}

TEST(LargeAnswer, A40MiBResultIsForwardedIntactAtAboutTwiceItsSizeInMemory) {
  const std::string answer = LargeAnswer(kAnswerBytes);
  ScriptedTessavo product(answer, {"get_grid_state"});
  TempDir home;
  WriteProductPorts(home.path(), {{"tessavo", product.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  ASSERT_EQ(session.ToolNames().size(), 3u);  // the startup scan is over: the hub is idle

  hub.WriteLine(Ping(90));
  ASSERT_TRUE(AnswerOf(hub, 90, std::chrono::seconds(10)));
  long idleKb = StatusKb(hub.pid(), "VmRSS");
  bool peakReset = ResetPeak(hub.pid());
  hub.WriteLine(R"({"jsonrpc":"2.0","id":91,"method":"tools/call","params":{"name":"tessavo_get_grid_state"}})");
  auto line = AnswerOf(hub, 91, std::chrono::seconds(120));
  ASSERT_TRUE(line.has_value()) << "no answer to the call";
  // Once the ping is answered, the call's line has been written and let go.
  hub.WriteLine(Ping(92));
  ASSERT_TRUE(AnswerOf(hub, 92, std::chrono::seconds(10)));
  long peakKb = StatusKb(hub.pid(), "VmHWM");
  long afterKb = StatusKb(hub.pid(), "VmRSS");

  // One compact line that says what the product said, without resultType and _meta.
  EXPECT_EQ(line->find('\n'), std::string::npos);
  value received = wire::ParseJson(*line);
  EXPECT_EQ(wire::SerializeJson(wire::At(received, "id")), "91");
  EXPECT_EQ(wire::Text(wire::At(received, "jsonrpc")), "2.0");
  EXPECT_EQ(received.size(), 3u);
  EXPECT_TRUE(wire::SameJson(wire::At(received, "result"), ExpectedResult(answer)));

  double size = static_cast<double>(answer.size()) / 1024;  // kB, as the figures
  std::printf("answer %.1f MiB; hub idle %.1f MiB; peak %.1f MiB above idle (%.2f x the answer)%s; "
              "%.1f MiB above idle once written\n",
              size / 1024, idleKb / 1024.0, (peakKb - idleKb) / 1024.0, (peakKb - idleKb) / size,
              peakReset ? "" : " (peak since start)", (afterKb - idleKb) / 1024.0);
  // AddressSanitizer pads every block and keeps freed ones in quarantine: under it the figures are
  // not the hub's own, and only the answer's passing is checked.
  if (kUnderAddressSanitizer) return;
  ASSERT_GT(idleKb, 0);
  ASSERT_GT(peakKb, 0);
  EXPECT_LT(peakKb - idleKb, 2.5 * size) << "the answer cost the hub more than about twice its size";
  // What threads started on the way keep of their own (a few hundred kB each) is not the answer.
  EXPECT_LT(afterKb - idleKb, 0.5 * size) << "the hub kept the answer after writing it";
}

TEST(LargeAnswer, ALargeResultHoldingANumberJsonCannotCarryBecomesAFailedResult) {
  std::string answer = LargeAnswer(2u << 20);
  const std::string ratio = "\"ratio\": 1.0";
  answer.replace(answer.find(ratio), ratio.size(), "\"ratio\": 1e400");
  ScriptedTessavo product(answer, {"get_grid_state"});
  TempDir home;
  WriteProductPorts(home.path(), {{"tessavo", product.port()}});
  Subprocess hub(HubOptions(IsolatedEnvironment(home.path())));
  McpSession session(hub);
  session.Initialize();
  value result = session.CallTool("tessavo_get_grid_state");
  EXPECT_TRUE(wire::At(result, "isError").as_bool());
  EXPECT_EQ(McpSession::ResultText(result),
            "The result of tessavo_get_grid_state could not be passed on: it holds a number beyond what JSON can "
            "carry. What the tool was asked to do may have been done.");
  // The hub goes on serving.
  EXPECT_EQ(wire::SerializeJson(McpSession::ResultOf(session.Request("ping"))), "{}");
}

}  // namespace

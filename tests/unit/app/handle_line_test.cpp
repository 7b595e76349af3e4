// One line in, one whole answer line out on standard output, or nothing at all.
#include <gtest/gtest.h>

#include <limits>

#include "app/stdio_transport.h"
#include "wire/json.h"
#include "wire/jsonrpc.h"
#include "support/output_capture.h"

using namespace testsupport;
using web::json::value;

namespace {

struct Written {
  std::string out, err;
};

Written Handle(const std::string& line) {
  OutputCapture err(2);
  OutputCapture out(1);
  HandleLine(line);
  return {out.Text(), err.Text()};
}

TEST(HandleLine, AnswersARequestWithOneCompactLine) {
  auto w = Handle(R"( { "jsonrpc" : "2.0", "method" : "ping", "id" : 7 } )");
  EXPECT_EQ(w.out, "{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  EXPECT_EQ(w.err, "");
}

TEST(HandleLine, ALineThatIsNotJsonGetsTheParseErrorAndItsTrace) {
  for (std::string line : {"\xFF", "not json", "{\"id\":1,\"method\":\"ping\"} x", "   "}) {
    auto w = Handle(line);
    EXPECT_EQ(w.out, "{\"error\":{\"code\":-32700,\"message\":\"Parse error\"},\"id\":null,\"jsonrpc\":\"2.0\"}\n");
    EXPECT_EQ(w.err, "ZelmoraMCPHub: parse error: the line is not JSON\n") << "the line itself is not traced";
  }
}

TEST(HandleLine, AnAnswerThatCannotBeWrittenIsDroppedWholeAndTraced) {
  auto w = Handle(R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})");
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "ZelmoraMCPHub: request dropped: a number cannot be written as JSON\n");
}

TEST(HandleLine, NotificationsGetNothingAtAll) {
  auto w = Handle(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "");
}

TEST(WriteMessage, WritesOneLineOrNothing) {
  OutputCapture out(1);
  WriteMessage(MakeNotification("notifications/tools/list_changed"));
  value bad = value::object();
  wire::Set(bad, "n", value::number(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_ANY_THROW(WriteMessage(bad));
  EXPECT_ANY_THROW(WriteMessage(wire::String("\xC0\xAF")));
  WriteMessage(wire::String("line\nbreak"));
  EXPECT_EQ(out.Text(), "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\n\"line\\nbreak\"\n");
}

}  // namespace

// The documentation client's event-stream reader: which line's message becomes the answer, and
// where the reading ends.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "docs/event_stream.h"
#include "wire/json.h"
#include "wire/json_wire.h"

namespace {

// Reads a whole body in one call and turns the answer back into text, so the tests can compare
// plain strings. The expected texts have their members in alphabetical order, whatever order the
// body sent: a body with "jsonrpc" before "id" comes back with "id" first. A new case has to be
// written that way to match.
std::string AnswerOf(const std::string& body) { return wire::SerializeJson(DocsClient::ReadEventStream(body)); }

// Having a "result" or "error" member is what makes a message the answer; an "id" alone does not,
// so the server's ping with id 5 is passed over. The value does not matter either: 0 and true are
// accepted as results.
TEST(EventStream, TheFirstAnswerInTheStreamIsTaken) {
  struct Case {
    const char* why;
    // Raw stream text, line ends included. The body with no blank after the colon also lacks a
    // final newline, so an unterminated last line must still be read.
    std::string body;
    const char* answer;
  } cases[] = {
      {"one answer", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n",
       R"({"id":2,"jsonrpc":"2.0","result":{}})"},
      {"a progress notification, then the answer",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"a\":1}}\n\n",
       R"({"id":2,"jsonrpc":"2.0","result":{"a":1}})"},
      {"two answers: the first ends the stream", "data: {\"id\":1,\"result\":1}\n\ndata: {\"id\":9,\"result\":2}\n\n",
       R"({"id":1,"result":1})"},
      {"what follows the answer is not read", "data: {\"id\":1,\"result\":{}}\ndata: nope\ndata: {\"id\":1,\"error\"",
       R"({"id":1,"result":{}})"},
      {"an error is an answer too", "data: {\"id\":3,\"error\":{\"code\":-1,\"message\":\"no\"}}\n",
       R"({"error":{"code":-1,"message":"no"},"id":3})"},
      {"CR LF lines", "event: message\r\ndata: {\"id\":1,\"result\":{}}\r\n\r\n", R"({"id":1,"result":{}})"},
      {"no blank after the colon", "data:{\"id\":1,\"result\":{}}", R"({"id":1,"result":{}})"},
      {"ids, retry fields and comments are skipped",
       ": comment\nid: 7\nretry: 100\nevent: message\ndata: {\"id\":1,\"result\":true}\n",
       R"({"id":1,"result":true})"},
      {"a priming event's empty data line carries nothing",
       "id: abc\ndata: \n\nid: abd\ndata: {\"id\":1,\"result\":{}}\n\n", R"({"id":1,"result":{}})"},
      {"nor does a data line of only blanks, or with nothing after the colon",
       "data:\ndata:   \t\r\ndata: {\"id\":1,\"result\":{}}\n", R"({"id":1,"result":{}})"},
      {"the prefix is case-sensitive", "Data: {\"id\":1}\ndata: {\"id\":2,\"result\":0}\n",
       R"({"id":2,"result":0})"},
      {"a request of the server is no answer", "data: {\"id\":5,\"method\":\"ping\"}\ndata: {\"id\":1,\"result\":0}\n",
       R"({"id":1,"result":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnswerOf(c.body), c.answer) << c.why;
}

TEST(EventStream, AStreamWithoutAnAnswerFails) {
  // These bodies hold nothing malformed, only nothing that answers: {"id":1} lacks both result and
  // error, [1,2] is valid JSON but no object, and "dat" and "data" stop short of the "data:"
  // prefix.
  for (const std::string& body :
       {std::string(), std::string("event: message\n\n"), std::string("data: \n\n"),
        std::string("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n"),
        std::string("data: {\"id\":1}\n"), std::string("data: [1,2]\n"), std::string("dat\ndata\n")}) {
    // Caught by hand because the text of the failure is checked as well as its type.
    try {
      DocsClient::ReadEventStream(body);
      ADD_FAILURE() << "an answer was read from: " << body;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no answer in the event stream") << body;
    }
  }
}

TEST(EventStream, ADataLineThatIsNotJsonFailsTheWholeStream) {
  // In the first body a good answer follows the bad line and does not rescue the stream. The
  // second has the byte 0xff, which UTF-8 never contains, inside a string. In the third the extra
  // text shares the answer's line, so it counts, unlike text on later lines.
  for (const std::string& body : {std::string("data: {\"method\":\"notifications/progress\"}\ndata: nope\n"
                                             "data: {\"id\":1,\"result\":{}}\n"),
                                 std::string("data: {\"id\":1,\"result\":\"\xff\"}\n"),
                                 std::string("data: {\"id\":1,\"result\":{}} trailing\n")}) {
    EXPECT_THROW(DocsClient::ReadEventStream(body), wire::JsonError) << body;
  }
}

TEST(EventStream, TheReaderSaysWhenTheAnswerHasComeAndLooksAtNoLineAfterIt) {
  DocsClient::EventStreamReader reader;
  struct Step {
    const char* line;
    bool answered;
  } steps[] = {
      {": keep-alive", false},
      {"event: message", false},
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}", false},
      {"", false},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"n\":1}}\r", true},
      {"data: not JSON at all", true},
      {"data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"n\":2}}", true},
  };
  // One reader takes all the steps, so their order matters. Once the fifth line brings the answer,
  // Line keeps returning true, even for text that would otherwise throw as bad JSON.
  for (const auto& step : steps) EXPECT_EQ(reader.Line(step.line), step.answered) << step.line;
  // Still n = 1: the later message with n = 2 did not replace the first answer.
  EXPECT_EQ(wire::SerializeJson(reader.Answer()), R"({"id":2,"jsonrpc":"2.0","result":{"n":1}})");
}

TEST(EventStream, AHugeDataLineIsReadWhole) {
  // 8 * 1024 * 1024 = 8388608 characters, all in a single line.
  std::string text(8 * 1024 * 1024, 'x');
  std::string body = "data: {\"id\":1,\"result\":{\"text\":\"" + text + "\"}}\n\n";
  auto answer = DocsClient::ReadEventStream(body);
  const auto* result = wire::Find(answer, "result");
  ASSERT_NE(result, nullptr);
  // Comparing lengths keeps a failure from printing megabytes of text.
  EXPECT_EQ(std::string(wire::Text(*wire::Find(*result, "text"))).size(), text.size());
}

}  // namespace

namespace {

TEST(EventStream, TheMessagesBeforeTheAnswerAreHandedOnInOrderAndNothingAfterIt) {
  std::vector<std::string> before;
  std::string body =
      ": comment\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":1}}\n\n"
      "data: \n\n"
      "data:{\"jsonrpc\":\"2.0\",\"id\":\"s1\",\"method\":\"ping\"}\r\n\r\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":2}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n"
      "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"progress\":3}}\n\n";
  // The callback gets the parsed messages that are not the answer, the server's own ping included.
  // The comment and the empty data line yield no call, and progress 3 comes after the answer, so
  // three calls remain.
  auto answer = DocsClient::ReadEventStream(
      body, [&before](const web::json::value& message) { before.push_back(wire::SerializeJson(message)); });
  EXPECT_EQ(wire::SerializeJson(answer), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(before, (std::vector<std::string>{
                        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})",
                        R"({"id":"s1","jsonrpc":"2.0","method":"ping"})",
                        R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":2}})",
                    }));
}

}  // namespace

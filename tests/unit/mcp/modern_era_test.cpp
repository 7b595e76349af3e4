// Requests of the stateless revision: which requests are of it, what its results carry whether
// the answer is a tree or text, and the listens with their acknowledgement and tagged changes.
#include <gtest/gtest.h>

#include <mutex>

#include "mcp/dispatch.h"
#include "mcp/modern_era.h"
#include "mcp/subscriptions.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "support/hub_version.h"

using web::json::value;

namespace {

// The writer the listens are handed, as app/ hands them standard output's: each message as the
// line it would be, while the object lives.
class WrittenLines {
 public:
  // The writer captures this object's address, so the object has to stay in place while it is
  // installed. Tests declare it first, before the first Dispatch, because an acknowledgement is
  // written during the Dispatch that opens the listen.
  WrittenLines() {
    SetSubscriptionWriter([this](const value& message) {
      std::lock_guard<std::mutex> guard(lock_);
      // Messages are joined into one string, a newline after each, so a single comparison checks
      // their number, their order and their exact text.
      text_ += wire::SerializeJson(message) + "\n";
    });
  }
  // The destructor body runs before lock_ and text_ are destroyed, so the writer that points at
  // them is taken away while they still exist.
  ~WrittenLines() { SetSubscriptionWriter(nullptr); }
  std::string Text() {
    std::lock_guard<std::mutex> guard(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

// A bare member without enclosing braces, made to be spliced into a params object. Listen() puts
// it first and follows it with a comma.
constexpr const char* kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// Either the protocolVersion or the clientCapabilities key is enough. The presence of the key
// decides and not its value: a version of 5, which is no string, still counts. A progressToken or
// clientInfo alone does not, while the last two methods count with empty params.
TEST(ModernEra, ARequestIsOfTheRevisionByItsMetaOrByAMethodOnlyItHas) {
  struct Case {
    const char* method;
    const char* params;
    bool modern;
  } cases[] = {
      {"tools/list", R"({})", false},
      {"tools/list", R"({"_meta":{"progressToken":1}})", false},
      {"tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})", true},
      {"tools/call", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":5}})", true},
      {"tools/call", R"({"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}})", true},
      {"ping", R"({"_meta":{"io.modelcontextprotocol/clientInfo":{"name":"x"}}})", false},
      {"server/discover", R"({})", true},
      {"subscriptions/listen", R"({})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsModernRequest(c.method, wire::ParseJson(c.params)), c.modern) << c.params;
}

TEST(ModernEra, AResultGetsTheSameMembersAsATreeAndAsText) {
  const std::string message = R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"a/b":1},"tools":[]}})";
  // An Answer holds its message either as a tree in message or as serialized JSON in text. The
  // second one here has a null tree, so FinishModernAnswer has to work on the text itself.
  Answer asTree{wire::ParseJson(message), {}};
  Answer asText{value::null(), message};
  std::string fromTree = wire::SerializeJson(FinishModernAnswer(asTree, "tools/list").message);
  std::string fromText = FinishModernAnswer(asText, "tools/list").text;
  EXPECT_EQ(fromText, fromTree);
  // The _meta member that was there is kept and serverInfo goes in beside it. The expected members
  // stand in name order, with cacheScope before resultType and tools before ttlMs, so the text
  // form must insert them at the same places the tree's serialization gives.
  EXPECT_EQ(fromTree,
            R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"a/b":1,"io.modelcontextprotocol/serverInfo":)"
            R"({"name":"ZelmoraMCPHub","title":"Zelmora MCP hub","version":")" + testsupport::kHubVersion + R"("}},"cacheScope":"private",)"
            R"("resultType":"complete","tools":[],"ttlMs":0}})");
  // A tool result gets no cache hints; an error stays as it is.
  Answer call{wire::ParseJson(R"({"id":2,"jsonrpc":"2.0","result":{"content":[],"isError":false}})"), {}};
  value finished = FinishModernAnswer(call, "tools/call").message;
  EXPECT_FALSE(HasMember(wire::At(finished, "result"), "ttlMs"));
  EXPECT_EQ(wire::Text(wire::At(wire::At(finished, "result"), "resultType")), "complete");
  // The members are already in name order here, so an untouched error serializes back to exactly
  // this string.
  const std::string error = R"({"error":{"code":-32601,"message":"Method not found: x"},"id":3,"jsonrpc":"2.0"})";
  EXPECT_EQ(wire::SerializeJson(FinishModernAnswer({wire::ParseJson(error), {}}, "x").message), error);
}

// A ttlMs of 0 is a real hint and is written into the tools/list result above. A negative one
// means there are no hints, which is why the finished tools/call result has no ttlMs member.
TEST(ModernEra, CacheHintsFitWhatEachResultHolds) {
  EXPECT_EQ(CacheHintsOf("server/discover").ttlMs, 3600000);
  EXPECT_STREQ(CacheHintsOf("server/discover").cacheScope, "public");
  EXPECT_EQ(CacheHintsOf("tools/list").ttlMs, 0);
  EXPECT_STREQ(CacheHintsOf("tools/list").cacheScope, "private");
  EXPECT_LT(CacheHintsOf("tools/call").ttlMs, 0);
}

// The id is inserted as JSON text, so a string id must bring its own quotes: R"("tools")" gives
// "id":"tools", while "8" gives the number 8. The filter is likewise a complete JSON object.
std::string Listen(const char* id, const char* filter) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"subscriptions/listen","params":{)" + kMeta +
         R"(,"notifications":)" + filter + "}}";
}

TEST(ModernEra, AListenIsAcknowledgedFirstAndHearsEachChangeUntilItIsCancelled) {
  WrittenLines out;
  // The answer is nothing because the acknowledgement leaves through the writer. It repeats just
  // the part of the filter that is honoured: promptsListChanged is dropped here, and the next
  // listen, which asks for resourcesListChanged alone, is acknowledged with {}.
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen(R"("tools")", R"({"toolsListChanged":true,"promptsListChanged":true})")))
                  .IsNothing());
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen("8", R"({"resourcesListChanged":true})"))).IsNothing());
  // Two listens are open but one line is written, for "tools". Listen 8 did not get
  // toolsListChanged, so it hears nothing.
  NotifyToolListSubscribers();
  // The cancellation names the listen by its request id. The second notification after it
  // therefore adds no line to the expected text.
  Dispatch(wire::ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"tools"}})"));
  NotifyToolListSubscribers();
  // True shows that listen 8 was still open although it heard nothing. Ending it also matters to
  // the other tests: subscriptions are reached through free functions, and one left behind would
  // take a place the cap test needs.
  EXPECT_TRUE(EndSubscription(value::number(8)));
  EXPECT_EQ(out.Text(),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"tools"},"notifications":{"toolsListChanged":true}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":8},"notifications":{}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"tools"}}})"
            "\n");
}

}  // namespace

namespace {

TEST(ModernEra, ListensAreBoundedAndAFullTableRefusesTheNextOne) {
  WrittenLines out;
  // With the cap of 64 that the message below names, the ids run from 500 to 563. They have to be
  // distinct, since a repeated id is refused for another reason.
  for (size_t i = 0; i < kMaxSubscriptions; ++i)
    EXPECT_TRUE(Dispatch(wire::ParseJson(Listen(std::to_string(500 + i).c_str(), "{}"))).IsNothing());
  // A refusal comes back as the answer to the request, unlike an acknowledgement, which goes to
  // the writer.
  Answer refused = Dispatch(wire::ParseJson(Listen("999", "{}")));
  EXPECT_EQ(wire::SerializeJson(refused.message),
            R"({"error":{"code":-32603,"message":"Too many listens open (64): cancel one first"},"id":999,)"
            R"("jsonrpc":"2.0"})");
  // Each end returns true, so the refused listen pushed out none of the open ones. The loop also
  // empties the table for the tests that follow.
  for (size_t i = 0; i < kMaxSubscriptions; ++i) EXPECT_TRUE(EndSubscription(value::number(static_cast<int>(500 + i))));
}

}  // namespace

namespace {

// The cancellation is handled while no listen has this id, so it has to be remembered until the
// listen arrives. That listen then gets no answer, no acknowledgement and no place in the table.
TEST(ModernEra, AListenWhoseCancellationWasHandledFirstNeverOpens) {
  WrittenLines out;
  Dispatch(wire::ParseJson(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"early"}})"));
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen(R"("early")", R"({"toolsListChanged":true})"))).IsNothing());
  NotifyToolListSubscribers();
  // False means nothing was open under this id. The empty text below adds that no acknowledgement
  // was written either.
  EXPECT_FALSE(EndSubscription(wire::String("early")));
  EXPECT_EQ(out.Text(), "");
}

}  // namespace

namespace {

TEST(ModernEra, ASecondListenWithTheIdOfAnOpenOneIsRefusedAndTheFirstHearsEachChangeOnce) {
  WrittenLines out;
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen(R"("dup")", R"({"toolsListChanged":true})"))).IsNothing());
  // The same id, whatever the second one asks for; an id of another type is another listen.
  for (const char* filter : {R"({"toolsListChanged":true})", "{}"}) {
    // The open listen asked for tool changes, and the second filter is empty. Both attempts fail
    // alike, so the id alone decides.
    Answer refused = Dispatch(wire::ParseJson(Listen(R"("dup")", filter)));
    EXPECT_EQ(wire::SerializeJson(refused.message),
              R"({"error":{"code":-32600,"message":"a listen with this id is already open"},"id":"dup",)"
              R"("jsonrpc":"2.0"})")
        << filter;
  }
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen("5", R"({"toolsListChanged":true})"))).IsNothing());
  Answer sameNumber = Dispatch(wire::ParseJson(Listen("5", "{}")));
  EXPECT_EQ(wire::SerializeJson(sameNumber.message),
            R"({"error":{"code":-32600,"message":"a listen with this id is already open"},"id":5,"jsonrpc":"2.0"})");
  // The string "5" and the number 5 are two ids, so this opens beside the listen above and has to
  // be ended separately below.
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen(R"("5")", "{}"))).IsNothing());
  // Three listens are open and two of them asked for tool changes, so two lines follow, in the
  // order the listens were opened.
  NotifyToolListSubscribers();
  // One cancellation ends the one listen of that id; then the id may listen again.
  EXPECT_TRUE(EndSubscription(wire::String("dup")));
  // False the second time proves that the refused attempts left no further entry under "dup".
  EXPECT_FALSE(EndSubscription(wire::String("dup")));
  EXPECT_TRUE(Dispatch(wire::ParseJson(Listen(R"("dup")", "{}"))).IsNothing());
  EXPECT_TRUE(EndSubscription(wire::String("dup")));
  EXPECT_TRUE(EndSubscription(value::number(5)));
  EXPECT_TRUE(EndSubscription(wire::String("5")));
  // Six lines in all: three acknowledgements, two changes, and the acknowledgement of the reopened
  // "dup" with its new, empty filter. The refusals leave no line.
  EXPECT_EQ(out.Text(),
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"dup"},"notifications":{"toolsListChanged":true}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":5},"notifications":{"toolsListChanged":true}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"5"},"notifications":{}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"dup"}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":5}}})"
            "\n"
            R"({"jsonrpc":"2.0","method":"notifications/subscriptions/acknowledged","params":{"_meta":)"
            R"({"io.modelcontextprotocol/subscriptionId":"dup"},"notifications":{}}})"
            "\n");
}

}  // namespace

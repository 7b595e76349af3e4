// initialize: protocol negotiation, the hub's description, the client's display name and the
// hub's own clientInfo for its outgoing calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "instances/products.h"
#include "mcp/initialize.h"
#include "wire/json.h"
#include "wire/json_wire.h"
#include "support/output_capture.h"
#include "tray/tray.h"
#include "support/json_text.h"
#include "support/hub_version.h"

using namespace testsupport;
using web::json::value;

namespace {

// A second copy of the instructions, kept by hand, so a wording change in the hub must be made
// here too. It is pasted unescaped between JSON quotes in the expected answer below, so it must
// hold no double quote, backslash or line break.
const char* const kInstructionsText =
    "Zelmora hub: one MCP server for every Zelmora product running on this computer, tessavo for Microsoft 365 and "
    "the Ombrel Suite for HCL Notes and Domino (Dovrin, FelmotPane, Garvel, Hostra, Jaskor, Kelvra, Lormet, Mirrow, "
    "Pellin, Rostel), and for Zelmora's online documentation. Call zelmora_get_started first: it says what runs now "
    "and how the tools are reached. Each product's tools carry its name in front (mirrow_list_grids is Mirrow's "
    "list_grids) and take an instance argument, needed only when several instances of that product run. docs_ tools "
    "read the documentation and need no product.";

// One row of the negotiation table: params is the JSON handed to Initialize, chosen the
// protocolVersion it must answer, and traced the line it must write, without the hub's prefix and
// the newline.
struct ProtocolCase {
  const char* params;
  const char* chosen;
  const char* traced;
};

// The match is exact: one trailing space after 2025-11-25 is enough to fall back to 2025-06-18, as
// does a version older or newer than the supported ones. The trace still quotes an unsupported
// string as it was sent, while a number, null, an empty string and a missing member all read as
// "none".
TEST(Initialize, AnswersTheAskedVersionWhenSupportedElse20250618) {
  const ProtocolCase cases[] = {
      {R"({"protocolVersion":"2024-11-05"})", "2024-11-05", "protocol 2024-11-05, asked for 2024-11-05"},
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26", "protocol 2025-03-26, asked for 2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18", "protocol 2025-06-18, asked for 2025-06-18"},
      {R"({"protocolVersion":"2025-11-25"})", "2025-11-25", "protocol 2025-11-25, asked for 2025-11-25"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18", "protocol 2025-06-18, asked for 2099-01-01"},
      {R"({"protocolVersion":"2024-10-07"})", "2025-06-18", "protocol 2025-06-18, asked for 2024-10-07"},
      {R"({"protocolVersion":"2025-11-25 "})", "2025-06-18", "protocol 2025-06-18, asked for 2025-11-25 "},
      {R"({"protocolVersion":20251125})", "2025-06-18", "protocol 2025-06-18, asked for none"},
      {R"({"protocolVersion":""})", "2025-06-18", "protocol 2025-06-18, asked for none"},
      {R"({"protocolVersion":null})", "2025-06-18", "protocol 2025-06-18, asked for none"},
      {R"({})", "2025-06-18", "protocol 2025-06-18, asked for none"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row, so the text compared below is the output of one call. Since no
    // row has a clientInfo, a "started by" line here would fail the comparison as well.
    OutputCapture capture;
    value result = Initialize(Json(c.params));
    EXPECT_EQ(wire::Text(wire::At(result, "protocolVersion")), c.chosen) << c.params;
    EXPECT_EQ(capture.Text(), std::string("ZelmoraMCPHub: ") + c.traced + "\n") << c.params;
  }
}

TEST(Initialize, DescribesTheHubWithToolsAsItsOnlyCapability) {
  OutputCapture quiet;
  value result = Initialize(value::object());
  // The whole answer is compared as text, so an added capability or member fails here. The
  // expected members stand in alphabetical order, which is how the serializer writes them, and not
  // in the order they were set.
  EXPECT_EQ(wire::SerializeJson(result),
            std::string(R"({"capabilities":{"tools":{"listChanged":true}},"instructions":")") + kInstructionsText +
                R"(","protocolVersion":"2025-06-18","serverInfo":{"name":"ZelmoraMCPHub","title":"Zelmora MCP hub",)"
                R"("version":")" + testsupport::kHubVersion + R"("}})");
  // ServerInfo on its own must give the same three members as the serverInfo inside the answer
  // above.
  EXPECT_EQ(wire::SerializeJson(ServerInfo()), R"({"name":"ZelmoraMCPHub","title":"Zelmora MCP hub","version":")" + testsupport::kHubVersion + R"("})");
}

// A title that is a string wins over the known name, even when empty; a title of another type is
// ignored, so claude-ai with title 5 is still Claude Desktop. Names are compared with their case
// and spaces, and the agent mode prefix includes its last hyphen: "local-agent-mode" without it
// stays as it is.
TEST(ClientDisplayName, KnownNamesPrefixTitleOrTheNameItself) {
  struct Case {
    const char* clientInfo;
    const char* display;
  } cases[] = {
      {R"({"name":"local-agent-mode-"})", "Claude Desktop (agent mode)"},
      {R"({"name":"local-agent-mode-claude-ai","version":"1"})", "Claude Desktop (agent mode)"},
      {R"({"name":"local-agent-mode"})", "local-agent-mode"},
      {R"({"name":"Local-agent-mode-x"})", "Local-agent-mode-x"},
      {R"({"name":"claude-ai"})", "Claude Desktop"},
      {R"({"name":"Claude-AI"})", "Claude-AI"},
      {R"({"name":"claude-code"})", "Claude Code"},
      {R"({"name":"codex-mcp-client"})", "Codex"},
      {R"({"name":"cursor-vscode"})", "Cursor"},
      {R"({"name":"goose"})", "Goose"},
      {R"({"name":"goose","title":"My Goose"})", "My Goose"},
      {R"({"name":"claude-ai","title":""})", ""},
      {R"({"name":"claude-ai","title":5})", "Claude Desktop"},
      {R"({"name":"claude-ai "})", "claude-ai "},
      {R"({"name":"some-client"})", "some-client"},
      {R"({"name":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ClientDisplayName(Json(c.clientInfo)), c.display) << c.clientInfo;
}

// The stored clientInfo lives as long as the process: this check runs in a process of its own.
TEST(OutgoingClientInfoDeathTest, BeforeAnyInitializeIsTheBareHubIdentity) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit
  // whatever clientInfo an earlier test in this process had stored.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child can report only through its exit code, so the comparison becomes 0 or 1. _Exit ends
  // it without running exit handlers or static destructors.
  EXPECT_EXIT(
      {
        bool bare = wire::SerializeJson(OutgoingClientInfo()) == R"({"name":"ZelmoraMCPHub","version":")" + testsupport::kHubVersion + R"("})";
        std::_Exit(bare ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The suffix goes on the raw name, not the display name: claude-ai stays claude-ai. An empty or
// non-string name gives the bare hub name, and a version that is missing or not a string gives the
// hub's own. Other members pass through, but nothing is left over from the row before: the last
// row no longer has "extra".
TEST(OutgoingClientInfo, CarriesTheClientsNameViaTheHubAndKeepsItsMembers) {
  OutputCapture quiet;
  struct Case {
    const char* clientInfo;
    std::string outgoing;
  } cases[] = {
      {R"j({"name":"claude-ai","version":"0.14.1"})j", R"j({"name":"claude-ai (via ZelmoraMCPHub)","version":"0.14.1"})j"},
      {R"j({"name":"goose","title":"G","version":3})j", R"j({"name":"goose (via ZelmoraMCPHub)","title":"G","version":")j" + testsupport::kHubVersion + R"j("})j"},
      {R"j({"name":"x"})j", R"j({"name":"x (via ZelmoraMCPHub)","version":")j" + testsupport::kHubVersion + R"j("})j"},
      {R"j({"name":"","version":"2"})j", R"j({"name":"ZelmoraMCPHub","version":"2"})j"},
      {R"j({"name":5,"extra":{"k":[1]}})j", R"j({"extra":{"k":[1]},"name":"ZelmoraMCPHub","version":")j" + testsupport::kHubVersion + R"j("})j"},
      {R"j({})j", R"j({"name":"ZelmoraMCPHub","version":")j" + testsupport::kHubVersion + R"j("})j"},
  };
  for (const auto& c : cases) {
    value params = value::object();
    wire::Set(params, "clientInfo", Json(c.clientInfo));
    Initialize(params);
    EXPECT_EQ(wire::SerializeJson(OutgoingClientInfo()), c.outgoing) << c.clientInfo;
  }
}

// A clientInfo that is missing, null or a string leaves the stored one alone. The first client is
// not fixed for good, though: the last call here brings an object and replaces it.
TEST(OutgoingClientInfo, AnInitializeWithoutClientInfoKeepsTheFirstClient) {
  OutputCapture quiet;
  Initialize(Json(R"j({"clientInfo":{"name":"claude-code","version":"2.0"}})j"));
  Initialize(Json(R"j({"protocolVersion":"2025-11-25"})j"));
  Initialize(Json(R"j({"clientInfo":"not an object"})j"));
  Initialize(Json(R"j({"clientInfo":null})j"));
  EXPECT_EQ(wire::SerializeJson(OutgoingClientInfo()), R"j({"name":"claude-code (via ZelmoraMCPHub)","version":"2.0"})j");
  Initialize(Json(R"j({"clientInfo":{"name":"codex-mcp-client","version":"0.1"}})j"));
  EXPECT_EQ(wire::SerializeJson(OutgoingClientInfo()), R"j({"name":"codex-mcp-client (via ZelmoraMCPHub)","version":"0.1"})j");
}

TEST(OutgoingClientInfo, IsNotChangedByWhatTheCallerDoesWithIt) {
  OutputCapture quiet;
  Initialize(Json(R"j({"clientInfo":{"name":"goose","version":"1"}})j"));
  // The caller's value is changed and the stored one read again; were the two shared, the next
  // outgoing call would carry the changed name.
  value first = OutgoingClientInfo();
  wire::Set(first, "name", wire::String("changed"));
  EXPECT_EQ(wire::Text(wire::At(OutgoingClientInfo(), "name")), "goose (via ZelmoraMCPHub)");
}

TEST(InitializeClientTitle, RecordsTheDisplayNameAndTracesItOnce) {
  {
    OutputCapture quiet;
    // Sets a name that differs from the one under test. If an earlier test had left "Claude
    // Desktop" recorded, the first call below would bring no change and its "started by" line
    // would be missing. The inner scope keeps any output of this step out of the capture that is
    // compared.
    SetClientTitle("a client before");  // the recorded name lives as long as the process
  }
  OutputCapture capture;
  Initialize(Json(R"j({"protocolVersion":"2025-06-18","clientInfo":{"name":"claude-ai"}})j"));
  Initialize(Json(R"j({"protocolVersion":"2025-06-18","clientInfo":{"name":"claude-ai","version":"2"}})j"));
  // An empty clientInfo yields an empty display name, which must neither replace the recorded
  // title nor be traced.
  Initialize(Json(R"j({"protocolVersion":"2025-06-18","clientInfo":{}})j"));
  EXPECT_EQ(ClientTitle(), "Claude Desktop");
  // Three calls give four lines: the name is traced when it changes, ahead of the protocol line,
  // and the protocol line comes with each call.
  EXPECT_EQ(capture.Text(),
            "ZelmoraMCPHub: started by Claude Desktop\n"
            "ZelmoraMCPHub: protocol 2025-06-18, asked for 2025-06-18\n"
            "ZelmoraMCPHub: protocol 2025-06-18, asked for 2025-06-18\n"
            "ZelmoraMCPHub: protocol 2025-06-18, asked for 2025-06-18\n");
}

}  // namespace

// The instructions name the products by hand: every product of the table, by its display name,
// and in its family's place; a product added to, renamed in or taken out of the table without the
// text following fails here.
TEST(Instructions, NameEveryProductOfTheTableInItsFamilyAndNoOther) {
  const std::string text = kInstructions;
  std::vector<std::pair<std::string, std::vector<std::string>>> families;  // in table order
  for (const ProductInfo& product : ProductTable()) {
    // Neighbouring rows of one family are gathered into one entry. A family whose rows are not
    // adjacent in the table would become two entries, and the text would have to list it twice.
    if (families.empty() || families.back().first != product.family) families.push_back({product.family, {}});
    families.back().second.push_back(product.displayName);
  }
  // Where the last family was found. Each search starts from here, so the text must name the
  // families in the order of the table.
  size_t at = 0;
  for (const auto& [family, names] : families) {
    if (names.size() == 1 && names[0] == family) {
      // A product that is a family of its own is named once, as itself.
      size_t found = text.find(family + " for ", at);
      ASSERT_NE(found, std::string::npos) << family;
      at = found;
      continue;
    }
    std::string listed;
    for (const auto& name : names) listed += (listed.empty() ? "" : ", ") + name;
    size_t familyAt = text.find("the " + family + " for ", at);
    ASSERT_NE(familyAt, std::string::npos) << family;
    size_t open = text.find('(', familyAt);
    ASSERT_NE(open, std::string::npos) << family;
    // The length counts both parentheses: with '(' at 10 and ')' at 17 it is 17 - 10 + 1 = 8
    // characters. Names, order and the ", " between them must all agree with the table.
    EXPECT_EQ(text.substr(open, text.find(')', open) - open + 1), "(" + listed + ")") << family;
    at = open;
  }
  // No product is named that the table lacks: the first sentence, which names them, has no list
  // but those of the table's families.
  const std::string sentence = text.substr(0, text.find(". "));
  // Families that are a single product of the same name have no list and are left out of the
  // count. With tessavo alone and the Ombrel Suite listed, one opening parenthesis is expected.
  long lists = std::count_if(families.begin(), families.end(),
                             [](const auto& family) { return !(family.second.size() == 1 && family.second[0] == family.first); });
  EXPECT_EQ(std::count(sentence.begin(), sentence.end(), '('), lists) << sentence;
}

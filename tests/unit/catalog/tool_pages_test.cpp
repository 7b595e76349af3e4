// A tool list gathered from its pages: where the list ends, which tool keeps a name given twice,
// and the caps of one answer applied to all pages together.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/tool_pages.h"
#include "support/json_text.h"
#include "wire/json.h"
#include "wire/json_wire.h"

using testsupport::Json;

namespace {

// Feeds the results in order while the list asks for a next page; the cursors asked for.
std::vector<std::string> Gather(ToolListPages& pages, const std::vector<std::string>& results) {
  std::vector<std::string> asked;
  for (const auto& text : results) {
    auto result = Json(text);
    auto next = pages.Take(result, wire::At(result, "tools"));
    // An empty optional is the list's end: results after it are never handed over, which keeps the
    // tool called "never" out of the expected tools.
    if (!next) break;
    asked.push_back(*next);
  }
  return asked;
}

}  // namespace

// Each case gets a fresh list with a cap of 1 MiB, far above its few bytes, so that only cursors
// and names decide the outcome. When page two gives p2 again, its tools still join the list, but
// Take hands no cursor back, so p2 stands in asked once.
TEST(ToolListPages, TheListEndsWithoutACursorOrAtOneGivenBeforeAndAFirstNameIsKept) {
  struct Case {
    const char* name;
    std::vector<std::string> results;
    std::vector<std::string> asked;
    const char* tools;
  };
  const std::vector<Case> cases = {
      {"one page", {R"({"tools":[{"name":"a"}]})"}, {}, R"([{"name":"a"}])"},
      {"three pages",
       {R"({"tools":[{"name":"a"}],"nextCursor":"p2"})", R"({"tools":[{"name":"b"}],"nextCursor":"p3"})",
        R"({"tools":[{"name":"c"}]})"},
       {"p2", "p3"},
       R"([{"name":"a"},{"name":"b"},{"name":"c"}])"},
      {"a name given again keeps its first tool",
       {R"({"tools":[{"name":"a","v":1}],"nextCursor":"p2"})", R"({"tools":[{"name":"a","v":2},{"name":"b"}]})"},
       {"p2"},
       R"([{"name":"a","v":1},{"name":"b"}])"},
      {"a cursor given before ends the list",
       {R"({"tools":[{"name":"a"}],"nextCursor":"p2"})", R"({"tools":[{"name":"b"}],"nextCursor":"p2"})",
        R"({"tools":[{"name":"never"}]})"},
       {"p2"},
       R"([{"name":"a"},{"name":"b"}])"},
      {"an empty cursor ends it", {R"({"tools":[{"name":"a"}],"nextCursor":""})"}, {}, R"([{"name":"a"}])"},
      {"a cursor that is no string ends it", {R"({"tools":[{"name":"a"}],"nextCursor":2})"}, {},
       R"([{"name":"a"}])"},
      {"a tool without a name is kept as it came", {R"({"tools":[{"x":1},{"x":1}]})"}, {},
       R"([{"x":1},{"x":1}])"},
  };
  for (const auto& c : cases) {
    ToolListPages pages(1024 * 1024);
    EXPECT_EQ(Gather(pages, c.results), c.asked) << c.name;
    EXPECT_EQ(wire::SerializeJson(pages.Tools()), c.tools) << c.name;
    // A repeated, empty or non-string cursor counts as an ordinary end; CutShort stays false for
    // it, unlike for the page cap below.
    EXPECT_FALSE(pages.CutShort()) << c.name;
  }
}

TEST(ToolListPages, APageCapEndsAListThatNeverEndsKeepingWhatWasRead) {
  ToolListPages pages(1024 * 1024);
  std::vector<std::string> results;
  // Five results more than the cap, each with a cursor of its own, so that neither a missing nor a
  // repeated cursor can end the list first.
  for (size_t i = 1; i <= kMaxToolListPages + 5; ++i)
    results.push_back(R"({"tools":[{"name":"t)" + std::to_string(i) + R"("}],"nextCursor":"after)" +
                      std::to_string(i) + R"("})");
  // The page that reaches the cap is still taken but yields no cursor: N pages and N tools go with
  // N - 1 cursors.
  EXPECT_EQ(Gather(pages, results).size(), kMaxToolListPages - 1);
  EXPECT_EQ(pages.Pages(), kMaxToolListPages);
  EXPECT_EQ(pages.Tools().size(), kMaxToolListPages);
  EXPECT_TRUE(pages.CutShort());
}

TEST(ToolListPages, TheCapOfOneAnswerHoldsForAllPagesTogether) {
  // Each tool is written as 14 bytes ({"name":"t1"} and a separator): three fit in 42, four do not.
  ToolListPages pages(42);
  auto first = Json(R"({"tools":[{"name":"t1"},{"name":"t2"}],"nextCursor":"p2"})");
  // The first page takes 28 of the 42 bytes and has to pass. The second is 28 bytes too and would
  // fit alone; only their sum, 56, is past the cap.
  ASSERT_EQ(pages.Take(first, wire::At(first, "tools")), std::optional<std::string>("p2"));
  auto second = Json(R"({"tools":[{"name":"t3"},{"name":"t4"}]})");
  try {
    pages.Take(second, wire::At(second, "tools"));
    ADD_FAILURE() << "a list past the cap was taken";
  } catch (const ToolListTooLarge& e) {
    EXPECT_STREQ(e.what(), "the tool list is larger than the hub accepts (42 bytes)");
  }
}

TEST(ToolListPages, TheFirstPageIsAskedWithoutACursorAndEveryOtherWithItsOwn) {
  EXPECT_EQ(wire::SerializeJson(ToolListParams(std::nullopt)), "{}");
  // The cursor holds a quote, which has to come out escaped: it goes in as a JSON string value,
  // not as pasted text.
  EXPECT_EQ(wire::SerializeJson(ToolListParams("c\"2")), R"({"cursor":"c\"2"})");
}

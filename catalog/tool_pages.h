// A source's tool list read page by page: MCP servers may give tools/list in pages, each naming
// the cursor of the next in "nextCursor". The pages are gathered into one list under the caps of
// a single answer, so that paging cannot make a list larger than one answer may be.
//
// Thread contract: a ToolListPages belongs to the one thread reading the list; no lock.
#pragma once
#include <cpprest/json.h>

#include <cstddef>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

// The most pages of one tool list that are read: a server naming cursor after cursor cannot keep
// a learning going for ever. What the pages read hold is kept.
constexpr size_t kMaxToolListPages = 10;

// The params of a tools/list request: empty for the first page, {"cursor": ...} for another.
web::json::value ToolListParams(const std::optional<std::string>& cursor);

// A list whose pages together pass the cap of one answer.
struct ToolListTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ToolListPages {
 public:
  // maxBytes: the most bytes the tools of all pages together may take, written as JSON.
  explicit ToolListPages(size_t maxBytes);

  // Takes the result of one page and its tools; gives the cursor of the next page to ask for,
  // or nullopt once the list is whole: no "nextCursor" (or not a non-empty string), a cursor
  // given before, or the page cap reached. A tool whose name an earlier one had is dropped (the
  // first keeps it). Throws ToolListTooLarge when the tools pass maxBytes.
  std::optional<std::string> Take(const web::json::value& result, const web::json::value& tools);

  const web::json::value& Tools() const { return tools_; }
  size_t Pages() const { return pages_; }
  // Whether the page cap ended the list while the server still named a next page.
  bool CutShort() const { return cutShort_; }

 private:
  const size_t maxBytes_;
  size_t bytes_ = 0;
  size_t pages_ = 0;
  bool cutShort_ = false;
  web::json::value tools_ = web::json::value::array();
  std::set<std::string> names_;
  std::set<std::string> cursors_;
};

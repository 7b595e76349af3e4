// The demo tools and the small fixed data they work on: a few grids of a Microsoft 365 session for
// tessavo, a few Notes databases with their views for the Ombrel Suite products.
#include "product_tools.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "wire/json_wire.h"

using web::json::value;

namespace {

// Plays the tools of a demo product over fixed tables held in memory. ProductTools gives the
// catalogue of tools and CallProductTool runs one of them; both choose the family by the same
// test, so what is listed and what can be called agree. A call checks its arguments, finds its
// grid or database by name, builds JSON from the matching rows and wraps the serialized text with
// Result. Mistakes in a call also come back through Result, marked as errors, rather than as
// exceptions. The tables are const after their first use, so connection threads can read them
// without a lock.
struct Grid {
  std::string name;
  std::vector<std::string> columns;
  // Each row needs a cell for each column, in the same order: the code that builds rows indexes
  // cells by column position without a bounds check.
  std::vector<std::vector<std::string>> rows;
};

struct Database {
  // The key a call passes as "database"; FindDatabase compares it without regard to case.
  std::string file;
  std::string title;
  // Views share the Grid type, so FindGrid, NamesOf and GridState serve both families.
  std::vector<Grid> views;
};

const std::vector<Grid>& SessionGrids() {
  // Built on the first call, which C++ makes safe when several threads arrive at once. It lives
  // until the process ends, so pointers that FindGrid returns into it stay valid.
  static const std::vector<Grid> grids = {
      {"Contacts",
       {"Name", "Company", "City"},
       {{"Ada Brenner", "Northwind", "Hamburg"},
        {"Luis Ortega", "Contoso", "Madrid"},
        {"Mei Tanaka", "Fabrikam", "Osaka"},
        {"Jonas Weber", "Northwind", "Berlin"}}},
      {"Inbox",
       {"From", "Subject", "Received"},
       {{"Luis Ortega", "Quarterly figures", "2026-03-02"},
        {"Mei Tanaka", "Visit in April", "2026-03-04"},
        {"Ada Brenner", "Contract renewal", "2026-03-05"}}},
      {"Tasks",
       {"Title", "Status", "Due"},
       {{"Prepare board deck", "In progress", "2026-03-10"},
        {"Renew Northwind contract", "Not started", "2026-03-20"},
        {"Book travel to Osaka", "Completed", "2026-02-28"}}},
  };
  return grids;
}

const std::vector<Database>& NotesDatabases() {
  // Built once like the session grids, and the pointers from FindDatabase rely on that lifetime. A
  // database added here shows up in list_databases and in the error texts by itself, since both
  // walk this list.
  static const std::vector<Database> databases = {
      {"names.nsf",
       "Domino Directory",
       {{"People",
         {"FullName", "Company", "Phone"},
         {{"Ada Brenner/Sales/Acme", "Acme", "+49 40 5550101"},
          {"Jonas Weber/IT/Acme", "Acme", "+49 30 5550177"},
          {"Mei Tanaka/Osaka/Acme", "Acme", "+81 6 5550199"}}},
        {"Groups", {"GroupName", "Members"}, {{"LocalDomainAdmins", "2"}, {"Sales", "14"}}}}},
      {"projects.nsf",
       "Projects",
       {{"By Status",
         {"Project", "Status", "Owner"},
         {{"Migration to Domino 14", "Active", "Jonas Weber"},
          {"New price list", "Waiting", "Ada Brenner"},
          {"Archive 2024", "Done", "Mei Tanaka"}}}}},
      {"mail/jdoe.nsf",
       "Mail of John Doe",
       {{"Inbox",
         {"From", "Subject", "Date"},
         {{"Ada Brenner", "Offer for Fabrikam", "2026-03-03"}, {"Jonas Weber", "Server maintenance", "2026-03-06"}}}}},
  };
  return databases;
}

// A product whose family is its own id gets the session tools; any other product gets the Notes
// tools.
bool IsSessionProduct(const ProductInfo& product) { return product.family == product.id; }

value Text(const std::string& text) { return value::string(text); }

value StringProperty(const std::string& description) {
  auto property = value::object();
  property["type"] = Text("string");
  property["description"] = Text(description);
  return property;
}

// Builds the JSON Schema of a tool's arguments from pairs of name and description; each argument
// is declared a string. Schema({}, {}) gives an object with empty properties, for a tool that
// takes no arguments.
value Schema(std::vector<std::pair<std::string, std::string>> properties, std::vector<std::string> required) {
  auto schema = value::object();
  schema["type"] = Text("object");
  auto members = value::object();
  for (const auto& [name, description] : properties) members[name] = StringProperty(description);
  schema["properties"] = members;
  // The member is left out, not sent as an empty array, when no argument is required.
  if (!required.empty()) {
    auto names = value::array();
    // Assigning to an index past the end makes a cpprest array grow, so the arrays in this file
    // are filled from 0 upwards without being sized first.
    for (size_t i = 0; i < required.size(); ++i) names[i] = Text(required[i]);
    schema["required"] = names;
  }
  return schema;
}

value Tool(const std::string& name, const std::string& description, value schema) {
  auto tool = value::object();
  tool["name"] = Text(name);
  tool["description"] = Text(description);
  tool["inputSchema"] = std::move(schema);
  return tool;
}

// The payload travels as one text item, so structured answers must be serialized to a string
// before they get here. isError tells the client that the tool failed while the request itself
// still has a normal result.
value Result(const std::string& instanceName, const std::string& text, bool isError) {
  auto item = value::object();
  item["type"] = Text("text");
  item["text"] = Text(text);
  auto content = value::array();
  content[0] = item;
  auto result = value::object();
  result["content"] = content;
  result["isError"] = value::boolean(isError);
  // Members a listener may add for its own clients; the hub drops them.
  result["resultType"] = Text("complete");
  auto meta = value::object();
  meta["zelmora/instance"] = Text(instanceName);
  result["_meta"] = meta;
  return result;
}

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative char values, which
  // bytes of UTF-8 text can be. It works byte by byte, so a letter encoded in several bytes is not
  // folded as one letter.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A required string argument; nothing when it is missing or not a string.
const std::string* StringArgument(const value& arguments, const std::string& name) {
  // The object test comes first, so arguments that are null or an array count as a missing
  // argument instead of making the lookup throw. The pointer returned refers into arguments and
  // must not outlive it.
  if (!arguments.is_object() || !arguments.has_field(name) || !arguments.at(name).is_string()) return nullptr;
  return &arguments.at(name).as_string();
}

// Gives the rows as objects keyed by column name. With a non-empty contains, the column must exist
// in the grid: for an unknown one the index equals the number of columns and would read past the
// row. CallSessionTool checks this beforehand. Example: on Contacts, "City" has index 2 and "BER"
// becomes "ber", which is found in "berlin" alone, so one row is returned.
value GridRows(const Grid& grid, const std::string& column, const std::string& contains) {
  auto rows = value::array();
  size_t count = 0;
  auto columnIndex = std::find(grid.columns.begin(), grid.columns.end(), column) - grid.columns.begin();
  for (const auto& row : grid.rows) {
    // An empty contains switches the filter off before the column is looked at.
    if (!contains.empty() && Lower(row[columnIndex]).find(Lower(contains)) == std::string::npos) continue;
    auto object = value::object();
    for (size_t c = 0; c < grid.columns.size(); ++c) object[grid.columns[c]] = Text(row[c]);
    // Counts the rows kept, not those visited, so that skipped rows leave no null gaps in the
    // array.
    rows[count++] = object;
  }
  return rows;
}

// Describes a grid, whole or filtered. Without the last two arguments it gives each row and no
// "filter" member.
value GridState(const Grid& grid, const std::string& column = {}, const std::string& contains = {}) {
  auto state = value::object();
  state["grid"] = Text(grid.name);
  auto columns = value::array();
  for (size_t c = 0; c < grid.columns.size(); ++c) columns[c] = Text(grid.columns[c]);
  state["columns"] = columns;
  // The first column merely stands in when none is given; without a filter text its cells are not
  // compared. The grid must have at least one column.
  auto rows = GridRows(grid, column.empty() ? grid.columns.front() : column, contains);
  // Counted after filtering: Contacts has 4 rows, but filtered on Company containing "northwind"
  // it reports 2.
  state["rowCount"] = value::number(static_cast<int>(rows.size()));
  state["rows"] = rows;
  if (!contains.empty()) state["filter"] = Text(column + " contains " + contains);
  return state;
}

std::string NamesOf(const std::vector<Grid>& grids) {
  std::string names;
  // The separator is chosen before the name is appended, so none precedes the first: the session
  // grids give "Contacts, Inbox, Tasks".
  for (const auto& grid : grids) names += (names.empty() ? "" : ", ") + grid.name;
  return names;
}

// Ignores case and returns the first match, or null. The pointer refers into the vector passed in,
// so that vector must outlive it; a temporary would leave it dangling.
const Grid* FindGrid(const std::vector<Grid>& grids, const std::string& name) {
  for (const auto& grid : grids) {
    if (Lower(grid.name) == Lower(name)) return &grid;
  }
  return nullptr;
}

// Compares the whole path: "NAMES.NSF" finds names.nsf, but "jdoe.nsf" does not find
// mail/jdoe.nsf.
const Database* FindDatabase(const std::string& file) {
  for (const auto& database : NotesDatabases()) {
    if (Lower(database.file) == Lower(file)) return &database;
  }
  return nullptr;
}

std::string DatabaseFiles() {
  std::string files;
  for (const auto& database : NotesDatabases()) files += (files.empty() ? "" : ", ") + database.file;
  return files;
}

// --- tessavo: one Microsoft 365 session with its grids ---

value SessionTools(const ProductInfo& p) {
  // The names given here must match those CallSessionTool compares against, and the properties
  // those it reads. A tool added to just one of the two is either listed but unknown, or callable
  // but not listed.
  auto tools = value::array();
  tools[0] = Tool("get_started",
                  "Explains how to work with " + p.displayName +
                      ": which Microsoft 365 session it is signed in to, which grids it shows, and which tool to "
                      "call for what. Call it first.",
                  Schema({}, {}));
  tools[1] = Tool("get_session", "Tells the tenant, the signed-in user and the instance of this " + p.displayName +
                                     " session.",
                  Schema({}, {}));
  tools[2] = Tool("list_grids", "Lists the grids open in the session with their columns and number of rows.",
                  Schema({}, {}));
  tools[3] = Tool("get_grid_state", "Gives the columns and all rows of one grid.",
                  Schema({{"grid", "Name of the grid, as list_grids gives it (e.g. Contacts)."}}, {"grid"}));
  tools[4] = Tool("filter_grid", "Gives the rows of a grid whose column contains a text (ignoring case).",
                  Schema({{"grid", "Name of the grid."},
                          {"column", "Column to look in, as get_grid_state lists it."},
                          {"contains", "Text the column must contain."}},
                         {"grid", "column", "contains"}));
  return tools;
}

value CallSessionTool(const ProductInfo& p, const std::string& instance, const std::string& tool,
                      const value& arguments) {
  const auto& grids = SessionGrids();
  if (tool == "get_started")
    return Result(instance,
                  p.displayName + " (" + instance +
                      ") works in one Microsoft 365 session. Call get_session to see the tenant, list_grids to see "
                      "the open grids (" +
                      NamesOf(grids) + "), get_grid_state for the rows of one grid and filter_grid to find rows.",
                  false);
  if (tool == "get_session") {
    auto session = value::object();
    session["instance"] = Text(instance);
    session["tenant"] = Text("contoso.onmicrosoft.com");
    session["user"] = Text("megan@contoso.onmicrosoft.com");
    return Result(instance, wire::SerializeJson(session), false);
  }
  if (tool == "list_grids") {
    auto list = value::array();
    for (size_t i = 0; i < grids.size(); ++i) {
      auto state = GridState(grids[i]);
      // Built in full and then stripped, so that rowCount still tells the number of rows: 4 for
      // Contacts.
      state.erase("rows");
      list[i] = state;
    }
    return Result(instance, wire::SerializeJson(list), false);
  }
  if (tool == "get_grid_state" || tool == "filter_grid") {
    const auto* name = StringArgument(arguments, "grid");
    // Naming the grids in the error lets the caller correct itself without another call to
    // list_grids.
    if (name == nullptr) return Result(instance, "Pass grid: one of " + NamesOf(grids) + ".", true);
    const Grid* grid = FindGrid(grids, *name);
    if (grid == nullptr) return Result(instance, "No grid '" + *name + "': open are " + NamesOf(grids) + ".", true);
    // Returns before column and contains are read, as only filter_grid needs them.
    if (tool == "get_grid_state") return Result(instance, wire::SerializeJson(GridState(*grid)), false);
    const auto* column = StringArgument(arguments, "column");
    const auto* contains = StringArgument(arguments, "contains");
    // An empty contains is a string and passes: the answer then holds the whole grid and no
    // "filter" member.
    if (column == nullptr || contains == nullptr) return Result(instance, "Pass column and contains.", true);
    // Keeps an unknown column away from GridRows, which does not check it. Unlike the grid's name,
    // the column must match in case: "contacts" is found, "city" is not.
    if (std::find(grid->columns.begin(), grid->columns.end(), *column) == grid->columns.end())
      return Result(instance, "The grid " + grid->name + " has no column '" + *column + "'.", true);
    return Result(instance, wire::SerializeJson(GridState(*grid, *column, *contains)), false);
  }
  return Result(instance, "Unknown tool: " + tool, true);
}

// --- Ombrel Suite: Notes databases with their views ---

value NotesTools(const ProductInfo& p) {
  // The same names and properties are expected by CallNotesTool; change both together.
  auto tools = value::array();
  tools[0] = Tool("get_started",
                  "Explains how to work with " + p.displayName +
                      " on HCL Notes and Domino: which databases it reaches, how their views are shown as grids, "
                      "and which tool to call for what. Call it first.",
                  Schema({}, {}));
  tools[1] = Tool("list_databases", "Lists the Notes databases " + p.displayName + " can open, with their titles.",
                  Schema({{"server", "Domino server to list, or Local (the default)."}}, {}));
  tools[2] = Tool("list_grids", "Lists the views of a database that " + p.displayName + " shows as grids.",
                  Schema({{"database", "File path of the database (e.g. names.nsf)."}}, {"database"}));
  tools[3] = Tool("get_grid_state", "Gives the columns and the documents of one view of a database.",
                  Schema({{"database", "File path of the database."}, {"grid", "Name of the view."}},
                         {"database", "grid"}));
  tools[4] = Tool("search_documents",
                  "Finds the documents of a database, in every view, that contain a text in any column (ignoring "
                  "case).",
                  Schema({{"database", "File path of the database."}, {"query", "Text to look for."}},
                         {"database", "query"}));
  return tools;
}

// Gives one hit for each matching row, with the view it came from beside its cells. In names.nsf,
// "acme" gives three hits, all from People, although both FullName and Company contain it in each
// row.
value SearchDocuments(const Database& database, const std::string& query) {
  auto hits = value::array();
  size_t count = 0;
  for (const auto& view : database.views) {
    for (const auto& row : view.rows) {
      // Stops at the first matching cell, which is why a row cannot be hit twice.
      bool match = std::any_of(row.begin(), row.end(), [&](const std::string& cell) {
        return Lower(cell).find(Lower(query)) != std::string::npos;
      });
      if (!match) continue;
      auto hit = value::object();
      hit["view"] = Text(view.name);
      for (size_t c = 0; c < view.columns.size(); ++c) hit[view.columns[c]] = Text(row[c]);
      hits[count++] = hit;
    }
  }
  return hits;
}

value CallNotesTool(const ProductInfo& p, const std::string& instance, const std::string& tool,
                    const value& arguments) {
  if (tool == "get_started")
    return Result(instance,
                  p.displayName + " (" + instance +
                      ") works on Notes databases. Call list_databases to see them (" + DatabaseFiles() +
                      "), list_grids for the views of one, get_grid_state for the documents of a view and "
                      "search_documents to find documents.",
                  false);
  if (tool == "list_databases") {
    const auto* server = StringArgument(arguments, "server");
    // A server that is missing, not a string, empty or "local" in any case goes on to the list;
    // any other name is answered as unreachable.
    if (server != nullptr && !server->empty() && Lower(*server) != "local")
      return Result(instance, "The server " + *server + " cannot be reached from this client.", true);
    auto list = value::array();
    size_t i = 0;
    for (const auto& database : NotesDatabases()) {
      auto entry = value::object();
      entry["database"] = Text(database.file);
      entry["title"] = Text(database.title);
      list[i++] = entry;
    }
    return Result(instance, wire::SerializeJson(list), false);
  }
  if (tool == "list_grids" || tool == "get_grid_state" || tool == "search_documents") {
    // The three tools share the database lookup, so its errors are handled once, before they part.
    const auto* file = StringArgument(arguments, "database");
    if (file == nullptr) return Result(instance, "Pass database: one of " + DatabaseFiles() + ".", true);
    const Database* database = FindDatabase(*file);
    if (database == nullptr)
      return Result(instance, "No database '" + *file + "': known are " + DatabaseFiles() + ".", true);
    // Answers with plain text such as "People, Groups", not with JSON like list_grids of the
    // session tools.
    if (tool == "list_grids") return Result(instance, NamesOf(database->views), false);
    if (tool == "search_documents") {
      const auto* query = StringArgument(arguments, "query");
      // An empty query would be found in each cell and return the whole database, so it is refused
      // like a missing one.
      if (query == nullptr || query->empty()) return Result(instance, "Pass query: the text to look for.", true);
      return Result(instance, wire::SerializeJson(SearchDocuments(*database, *query)), false);
    }
    const auto* name = StringArgument(arguments, "grid");
    // A missing name and an unknown one both end as null and get the same answer, which lists the
    // views of this database.
    const Grid* view = name != nullptr ? FindGrid(database->views, *name) : nullptr;
    if (view == nullptr)
      return Result(instance, "Pass grid: one of the views " + NamesOf(database->views) + ".", true);
    return Result(instance, wire::SerializeJson(GridState(*view)), false);
  }
  return Result(instance, "Unknown tool: " + tool, true);
}

}  // namespace

// The catalogue depends on the product alone, not on the slot asked.
value ProductTools(const ProductInfo& product) {
  return IsSessionProduct(product) ? SessionTools(product) : NotesTools(product);
}

// A tool of the other family counts as unknown: filter_grid on a Notes product gives an error
// result.
value CallProductTool(const ProductInfo& product, const std::string& instanceName, const std::string& toolName,
                      const value& arguments) {
  return IsSessionProduct(product) ? CallSessionTool(product, instanceName, toolName, arguments)
                                   : CallNotesTool(product, instanceName, toolName, arguments);
}

// initialize: protocol negotiation, the hub's description, and the client's identity.
#include "mcp/initialize.h"

#include <array>
#include <map>
#include <mutex>

#include "wire/json.h"
#include "wire/json_wire.h"
#include "wire/jsonrpc.h"
#include "trace/identity.h"
#include "trace/trace.h"
#include "tray/tray.h"

using web::json::value;

// Answers the initialize request and keeps track of who the client is. Initialize stores a
// size-bounded copy of the client's clientInfo under a lock, sets the displayed client title, and
// settles the protocol version. OutgoingClientInfo later reads that copy to name the client in the
// hub's own calls, while OutgoingClientInfoFor builds the same kind of identity from a clientInfo
// passed in and leaves the stored one alone. Both end in OutgoingIdentity, which works on JSON
// null too, so calls made before an initialize still carry a name and a version.
const char* const kInstructions =
    "Zelmora hub: one MCP server for every Zelmora product running on this computer, tessavo for Microsoft 365 and "
    "the Ombrel Suite for HCL Notes and Domino (Dovrin, FelmotPane, Garvel, Hostra, Jaskor, Kelvra, Lormet, Mirrow, "
    "Pellin, Rostel), and for Zelmora's online documentation. Call zelmora_get_started first: it says what runs now "
    "and how the tools are reached. Each product's tools carry its name in front (mirrow_list_grids is Mirrow's "
    "list_grids) and take an instance argument, needed only when several instances of that product run. docs_ tools "
    "read the documentation and need no product.";

namespace {

std::mutex clientIdentityLock;
// What of the client's clientInfo goes into every outgoing call; JSON null until an initialize
// carries one.
value outgoingClientInfo;

// Every outgoing call (220 probes for one tools/list) carries the client's identity: a clientInfo
// that is large as JSON text, or cannot be written as JSON at all, is passed on as its name,
// version and title only, each cut to a length a name needs.
constexpr size_t kOutgoingClientInfoBytes = 16 * 1024;
constexpr size_t kOutgoingTextUnits = 256;

// The text cut to at most that many UTF-16 units, at a character's boundary.
std::string CutToUnits(const std::string& utf8, size_t units) {
  // Counts UTF-16 units while stepping through UTF-8 bytes. The lead byte gives the character's
  // length, and a four-byte character counts as two units, a surrogate pair. With 255 of 256 units
  // used, such a character would make 257, so the text ends before it and no character is split.
  size_t counted = 0;
  for (size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    size_t width = length == 4 ? 2 : 1;
    if (counted + width > units) return utf8.substr(0, i);
    counted += width;
    i += length;
  }
  return utf8;
}

// Measures the serialized text in bytes, with exactly 16384 still fitting. A failure to serialize
// counts as not fitting, which sends the caller to the reduced copy instead of failing the
// request.
bool FitsAsOutgoing(const value& clientInfo) {
  try {
    return wire::SerializeJson(clientInfo).size() <= kOutgoingClientInfoBytes;
  } catch (const std::exception&) {
    return false;  // a number JSON cannot carry: it could never be sent
  }
}

value BoundedClientInfo(const value& clientInfo) {
  // A clientInfo that fits is passed on whole, other members included. Otherwise only the three
  // named members survive, and only where they are strings, so no number that JSON cannot carry
  // gets into the copy.
  if (FitsAsOutgoing(clientInfo)) return clientInfo;
  value bounded = value::object();
  for (const char* name : {"name", "version", "title"}) {
    if (const value* member = StringMember(clientInfo, name))
      wire::Set(bounded, name, wire::String(CutToUnits(wire::Text(*member), kOutgoingTextUnits)));
  }
  return bounded;
}

const std::map<std::string, std::string>& KnownClientNames() {
  static const std::map<std::string, std::string> names = {
      {"claude-ai", "Claude Desktop"}, {"claude-code", "Claude Code"}, {"codex-mcp-client", "Codex"},
      {"cursor-vscode", "Cursor"},     {"goose", "Goose"},
  };
  return names;
}

constexpr std::array<const char*, 4> kSupportedProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                                   "2025-11-25"};
constexpr const char* kDefaultProtocolVersion = "2025-06-18";

// "<client> (via ZelmoraMCPHub)" from a bounded copy of a client's clientInfo (JSON null for none).
value OutgoingIdentity(value info);

}  // namespace

std::string ChooseProtocolVersion(const std::string& asked) {
  // A listed version is answered as asked. Anything else, an empty text included, gets the
  // default, which is not the newest in the list: "2030-01-01" gives "2025-06-18", while
  // "2025-11-25" gives itself.
  for (const char* version : kSupportedProtocolVersions) {
    if (asked == version) return version;
  }
  return kDefaultProtocolVersion;
}

value HubCapabilities() {
  value tools = value::object();
  wire::Set(tools, "listChanged", value::boolean(true));
  value capabilities = value::object();
  wire::Set(capabilities, "tools", tools);
  return capabilities;
}

value ServerInfo() {
  value info = value::object();
  wire::Set(info, "name", wire::String(ProgramName()));
  wire::Set(info, "title", wire::String("Zelmora MCP hub"));
  wire::Set(info, "version", wire::String(ProgramVersion()));
  return info;
}

std::string ClientDisplayName(const value& clientInfo) {
  // A string title wins over everything else. Without one the name is tried as an agent-mode
  // prefix, then as a known client, and is otherwise shown as it came: "codex-mcp-client" becomes
  // "Codex". With neither member the result is empty.
  if (const value* title = StringMember(clientInfo, "title")) return wire::Text(*title);
  const value* nameMember = StringMember(clientInfo, "name");
  std::string name = nameMember ? wire::Text(*nameMember) : std::string();
  static const std::string agentPrefix = "local-agent-mode-";
  if (name.size() >= agentPrefix.size() && name.compare(0, agentPrefix.size(), agentPrefix) == 0) {
    return "Claude Desktop (agent mode)";
  }
  auto known = KnownClientNames().find(name);
  if (known != KnownClientNames().end()) return known->second;
  return name;
}

value Initialize(const value& params) {
  if (const value* clientInfo = ObjectMember(params, "clientInfo")) {
    // Bounded before the lock is taken, because that serializes the whole clientInfo. An
    // initialize without a clientInfo object skips this block, so the identity and title from an
    // earlier one stay.
    value outgoing = BoundedClientInfo(*clientInfo);
    {
      std::lock_guard<std::mutex> guard(clientIdentityLock);
      outgoingClientInfo = std::move(outgoing);
    }
    SetClientTitle(ClientDisplayName(*clientInfo));
  }
  const value* askedMember = StringMember(params, "protocolVersion");
  std::string asked = askedMember ? wire::Text(*askedMember) : std::string();
  std::string chosen = ChooseProtocolVersion(asked);
  WriteTrace("Hub", "Initialize", FormatText("protocol %s, asked for %s", {chosen, asked.empty() ? "none" : asked}));

  value result = value::object();
  wire::Set(result, "protocolVersion", wire::String(chosen));
  wire::Set(result, "capabilities", HubCapabilities());
  wire::Set(result, "serverInfo", ServerInfo());
  wire::Set(result, "instructions", wire::String(kInstructions));
  return result;
}

value OutgoingClientInfo() {
  value info;
  {
    std::lock_guard<std::mutex> guard(clientIdentityLock);
    // A copy is taken under the lock and completed after it is released, so a concurrent
    // initialize can replace the stored value without affecting this call.
    info = outgoingClientInfo;
  }
  return OutgoingIdentity(std::move(info));
}

value OutgoingClientInfoFor(const value& clientInfo) {
  return OutgoingIdentity(clientInfo.is_object() ? BoundedClientInfo(clientInfo) : value::null());
}

void RecordRequestClient(const value& clientInfo) {
  if (clientInfo.is_object()) SetClientTitle(ClientDisplayName(clientInfo));
}

namespace {

value OutgoingIdentity(value info) {
  if (!info.is_object()) info = value::object();
  const value* nameMember = StringMember(info, "name");
  // Copied out before the member is overwritten below, since nameMember points into info itself.
  // The raw name is used, not the display name: "goose" becomes "goose (via ...)" with the
  // program's name, and an empty or missing name leaves the program's name alone.
  std::string name = nameMember ? wire::Text(*nameMember) : std::string();
  wire::Set(info, "name", wire::String(name.empty() ? ProgramName() : FormatText("%s (via %s)", {name, ProgramName()})));
  // The client's own version is kept when it is a string; the hub's only fills the gap.
  if (!StringMember(info, "version")) wire::Set(info, "version", wire::String(ProgramVersion()));
  return info;
}

}  // namespace

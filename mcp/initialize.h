// The MCP handshake with the AI client, and who the client is.
//
// Thread contract: all functions may run on any thread. The stored clientInfo is guarded by the
// client identity lock, held only to copy the value in or out.
#pragma once
#include <cpprest/json.h>
#include <string>

// The "result" of the initialize answer; records the client's clientInfo when it carries one.
web::json::value Initialize(const web::json::value& params);
// How the client is shown to the user (its title, a known client's name, or its own name).
std::string ClientDisplayName(const web::json::value& clientInfo);
web::json::value ServerInfo();
// The one capability the hub declares, in either revision: {"tools":{"listChanged":true}}.
web::json::value HubCapabilities();
// The hub's clientInfo for every MCP call it makes itself: "<client> (via ZelmoraMCPHub)".
web::json::value OutgoingClientInfo();
// The same for the calls one request makes on behalf of the client it names (a request of the
// stateless revision carries its clientInfo itself); JSON null or a non-object gives the bare
// hub identity.
web::json::value OutgoingClientInfoFor(const web::json::value& clientInfo);
// A request's own clientInfo, as initialize's is: its display name becomes the hub's title (and
// is traced when it is new). Stores nothing for later requests.
void RecordRequestClient(const web::json::value& clientInfo);

// The protocol version answered for the one a client asks for.
std::string ChooseProtocolVersion(const std::string& asked);
extern const char* const kInstructions;

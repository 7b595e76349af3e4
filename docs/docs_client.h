// The hub's MCP client of Zelmora's online documentation server.
//
// Thread contract: Status may run on any thread and never waits for the server.
#pragma once
#include <cpprest/json.h>
#include <string>

namespace DocsClient {

struct DocsStatus {
  bool reached = false;
  std::string endpoint;
  std::string lastError;
  std::string statusText;  // "not reached yet" while nothing was tried
  std::string instructions;
};

DocsStatus Status();
// Asks the server for its tools once per process, after the first success; never throws.
void LearnDocsTools(const web::json::value& clientInfo);

}  // namespace DocsClient

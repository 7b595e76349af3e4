// The documentation client's state. The session with the server is not built yet: the hub
// reports the documentation as not reached and offers no docs_ tools.
#include "docs/docs_client.h"

namespace DocsClient {

DocsStatus Status() {
  DocsStatus status;
  status.statusText = "not reached yet";
  return status;
}

void LearnDocsTools(const web::json::value&) {}

}  // namespace DocsClient

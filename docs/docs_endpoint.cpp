// The documentation endpoint, chosen once per process.
#include "docs/docs_endpoint.h"

#include <mutex>

#include "platform/process.h"
#include "trace/identity.h"
#include "trace/text.h"

#ifndef HUB_DOCS_ENDPOINT
#error "HUB_DOCS_ENDPOINT is set by the build (CMake cache variable HUB_DOCS_HOST)"
#endif
#ifndef HUB_DOCS_SANDBOX_ENDPOINT
#error "HUB_DOCS_SANDBOX_ENDPOINT is set by the build (CMake cache variable HUB_DOCS_SANDBOX_HOST)"
#endif

namespace {

// Picks the documentation URL by precedence and keeps it for the life of the process. DocsEndpoint
// gathers the inputs and ChooseDocsEndpoint applies the rule; both ask IsUsableDocsUrl, so
// skipping the setting cannot disagree with the choice made.
constexpr size_t kDocsUrlBufferUnits = 512;

bool IsUsableDocsUrl(const std::optional<std::string>& variable) {
  // A text of 511 units passes, one of 512 does not; a character outside the Basic Multilingual
  // Plane counts as two.
  return variable && !variable->empty() && text::Utf16Length(*variable) < kDocsUrlBufferUnits;
}

}  // namespace

const std::string& BuiltInDocsEndpoint() {
  static const std::string endpoint = HUB_DOCS_ENDPOINT;
  return endpoint;
}

const std::string& SandboxDocsEndpoint() {
  static const std::string endpoint = HUB_DOCS_SANDBOX_ENDPOINT;
  return endpoint;
}

std::string ChooseDocsEndpoint(const std::optional<std::string>& docsUrlVariable, const std::string& sandboxSetting) {
  if (IsUsableDocsUrl(docsUrlVariable)) return *docsUrlVariable;
  return sandboxSetting.empty() ? BuiltInDocsEndpoint() : SandboxDocsEndpoint();
}

std::string DocsEndpoint() {
  static std::once_flag chosen;
  static std::string endpoint;
  // If the lambda throws, the flag stays unset and the next caller tries again.
  std::call_once(chosen, [] {
    auto variable = platform::EnvironmentVariable("ZELMORAMCPHUB_DOCS_URL");
    // The setting is read only when the variable does not decide.
    endpoint = ChooseDocsEndpoint(variable, IsUsableDocsUrl(variable) ? std::string() : ReadSetting("CRMSandbox"));
  });
  return endpoint;
}

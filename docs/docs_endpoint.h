// Which address the documentation client talks to: chosen once per process, from the
// environment, the sandbox setting, or the build's own endpoint.
//
// Thread contract: DocsEndpoint may be called from any thread; the first caller computes the
// endpoint under a one-time initialisation, every caller gets a copy. ChooseDocsEndpoint is pure.
#pragma once
#include <optional>
#include <string>

// The endpoints built in (build settings; see the README).
const std::string& BuiltInDocsEndpoint();
const std::string& SandboxDocsEndpoint();

// The rule itself: the variable's text when it is set, not empty and shorter than 512 UTF-16
// units (a longer one does not fit the buffer it is read into on Windows and counts as unset);
// else the sandbox endpoint when the sandbox setting is not empty; else the built-in endpoint.
std::string ChooseDocsEndpoint(const std::optional<std::string>& docsUrlVariable, const std::string& sandboxSetting);

// ZELMORAMCPHUB_DOCS_URL and the CRMSandbox setting, read at the first call only.
std::string DocsEndpoint();

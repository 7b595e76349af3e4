// Linux: the version block is the build's own metadata, compiled in: the same four values as the
// Windows executable's version resource.
#include "platform/version_block.h"

#ifndef HUB_VERSION_TEXT
#define HUB_VERSION_TEXT "1.0.0.13"
#endif

namespace platform {

std::string VersionString(const std::string& name) {
  if (name == "ProductName") return "Zelmora MCP hub";
  if (name == "FileDescription") return "Zelmora MCP hub";
  if (name == "FileVersion") return HUB_VERSION_TEXT;
  if (name == "LegalCopyright") return "Copyright \u00A9 2026 Zelmora";
  return {};
}

}  // namespace platform

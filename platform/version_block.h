// The strings of the executable's version block, as the About box shows them.
//
// Thread contract: any thread; nothing is kept between calls.
#pragma once
#include <string>

namespace platform {

// The value of one string of the version block ("ProductName", "FileDescription",
// "FileVersion", "LegalCopyright"), in its English (United States) Unicode table; empty when the
// block or the value is missing.
std::string VersionString(const std::string& name);

}  // namespace platform

// The folders of this build, given by CMake to this unit alone (tests/CMakeLists.txt).
#include "support/build_paths.h"

namespace testsupport {

const char* HubBinary() { return HUB_BINARY; }
const char* GroupPeerBinary() { return GROUP_PEER; }
const char* TestWindowBinary() { return TEST_WINDOW; }
const char* ToolsDir() { return TOOLS_DIR; }
const char* TestsSourceDir() { return TESTS_SOURCE_DIR; }

}  // namespace testsupport

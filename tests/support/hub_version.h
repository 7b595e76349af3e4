// Test support: the hub's version as the build states it (the project's version in CMake), the
// one place the tests take it from, so that a new version changes no test.
#pragma once
#include <string>

namespace testsupport {

inline const std::string kHubVersion = HUB_TEST_VERSION;

}  // namespace testsupport

// Test support: where this build put the programs the tests start, and where the tests' own files
// are. Only build_paths.cpp is compiled with those folders, so no other unit's compile depends
// on where the repository or the build folder lies (a clone elsewhere finds them in the compiler
// cache).
#pragma once

namespace testsupport {

const char* HubBinary();         // this build's ZelmoraMCPHub
const char* GroupPeerBinary();   // tests/helpers/group_peer, a group member of another user
const char* TestWindowBinary();  // tests/helpers/test_window, a product's window
const char* ToolsDir();          // the build folder, where the shipped tools are
const char* TestsSourceDir();    // tests/ in the repository

}  // namespace testsupport

// The startup scan: discovery, catalog refresh and the documentation tools, learned in the
// background from the start so that the client's first tools/list already holds them.
//
// Thread contract: StartStartupScan runs once on the main thread; WaitForStartupScan may be
// called by any number of request tasks at once.
#pragma once
#include <chrono>

// Installs the catalog's change callback, then starts the scan on a thread of its own.
void StartStartupScan();
// How long a request waits for a scan still running: the first tools/list, and a tools/call of a
// name that no catalog entry holds yet.
constexpr std::chrono::milliseconds kStartupScanWaitLimit{3000};
// Waits until the scan has finished, at most limit; returns at once when it has (or never started).
void WaitForStartupScan(std::chrono::milliseconds limit);
void StartupScan();

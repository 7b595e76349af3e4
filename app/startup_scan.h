// The startup scan: discovery, catalog refresh and the documentation tools, learned in the
// background from the start so that the client's first tools/list already holds them.
//
// Thread contract: StartStartupScan runs once on the main thread. The wait for the scan belongs
// to the catalog it fills (WaitForStartupScan, catalog/refresh.h), which any number of request
// tasks may call at once.
#pragma once

// Installs the catalog's change callback, then starts the scan on a thread of its own and hands
// what it has finished down to the catalog.
void StartStartupScan();
void StartupScan();

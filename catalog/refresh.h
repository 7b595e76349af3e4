// Keeping the catalog in step with its sources, and telling the AI client when it changed.
//
// Thread contract: all functions may run on any thread (request tasks, the startup scan). The
// compare-and-replace of one key happens under the catalog lock; the trace line, the save and
// the change callback run after it, on the thread that learned the change. The notification is
// written through the writer app/ hands down at start (its slot has a lock of its own, held only
// to copy it). The startup scan's handle, handed down by app/ when the scan starts, is guarded by
// its own lock, held only to copy it, never across the wait.
#pragma once
#include <chrono>
#include <cpprest/json.h>
#include <future>
#include <string>

#include "wire/message_writer.h"

// The tools array of a tools/list answer, to be learned; nullptr for any other answer (no
// "result"."tools" array, or one the hub could not write back out). Pure: reads only the answer.
const web::json::value* ToolsOfListAnswer(const web::json::value& answer);
// Stores a source's tools; a changed list is traced, saved and passed to the change callback.
void LearnTools(const std::string& key, const web::json::value& tools);
// Asks the first available instance of each product in the records for its tools.
void RefreshFromInstances(const web::json::value& instances, const web::json::value& clientInfo);
// Asks only the products that answer and have no catalog entry yet (one-second probes).
void LearnMissingProducts(const web::json::value& clientInfo);
// The change callback: announces notifications/tools/list_changed once the client listed tools.
void NotifyToolListChanged();
// The writer NotifyToolListChanged writes through: standard output's, handed down at start.
void SetNotificationWriter(MessageWriter write);
// Set by the first tools/list; from then on every change is announced.
void MarkToolListSeen();
bool ToolListSeen();

// The startup scan fills the catalog in the background from the start; what it has finished is
// handed down here when it starts, so that the first tools/list, and a tools/call of a name no
// catalog entry holds yet, can wait for it.
void SetStartupScan(std::shared_future<void> finished);
// How long a request waits for a scan still running.
constexpr std::chrono::milliseconds kStartupScanWaitLimit{3000};
// Waits until the scan has finished, at most limit; returns at once when it has (or never started).
void WaitForStartupScan(std::chrono::milliseconds limit);

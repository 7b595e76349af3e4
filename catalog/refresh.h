// Keeping the catalog in step with its sources, and telling the AI client when it changed.
//
// Thread contract: all functions may run on any thread (request tasks, the startup scan). The
// compare-and-replace of one key happens under the catalog lock; the trace line, the save and
// the change callback run after it, on the thread that learned the change.
#pragma once
#include <cpprest/json.h>
#include <string>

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
// Set by the first tools/list; from then on every change is announced.
void MarkToolListSeen();
bool ToolListSeen();

// Continuations run where their task ends: `task.then(f, wire::WhereItEnds())`.
//
// Every continuation scheduled the usual way is handed to the HTTP library's pool, which wakes
// another thread for it; a product call's twenty probes and its call pass through a dozen short
// continuations each, and those wake-ups were most of what the hub added to the exchanges
// themselves. A continuation given these options runs at once on the thread that ended its task,
// when that thread is one of the library's pool threads (a socket completion, or a continuation
// before it): a thread that runs nothing under a lock of ours when it ends a task, and may not
// block anyway. Anywhere else (a timer's thread, a worker, the main thread) it is scheduled on
// the pool as usual, so no callback of a timer or of a caller's thread runs it. Continuations run
// in place within one another up to a small depth, past which the next one is scheduled: a chain
// of tasks that end at once keeps a bounded stack. Tasks made by `then` on such a continuation's
// task take the same options unless they name others.
//
// On Windows, where the library's pool is the system's, these are the usual options.
//
// Thread contract: any thread; no state but a per-thread count of the continuations run in place.
#pragma once
#include <pplx/pplxtasks.h>

namespace wire {

// The options of a continuation to be run where its task ends (see above).
const pplx::task_options& WhereItEnds();

}  // namespace wire
